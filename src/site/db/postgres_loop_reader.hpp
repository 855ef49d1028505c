#pragma once
// Reads on one PostgreSQL connection driven by the HTTP event loop: libpq's asynchronous calls
// send the statement, and its socket, watched by the loop, says when the answer can be read.
// The connection is borrowed from the pool on a worker thread (connecting blocks) and kept;
// when it is lost, the read under way is answered unavailable and a new one is borrowed after
// a short backoff, while callers read through the pool meanwhile.
#include <memory>

#include "site/db/database.hpp"
#include "site/db/postgres_pool.hpp"

namespace morvane::site::postgres {

// Starts connecting at once. `pool` outlives the reader's use (the database outlives the loop).
std::shared_ptr<LoopReader> make_loop_reader(Pool& pool, boost::asio::io_context& loop, boost::asio::thread_pool& workers);

}  // namespace morvane::site::postgres
