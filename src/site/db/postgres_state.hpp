#pragma once
// What a PostgreSQL error code means for the service: a refused duplicate, a server that is not
// there now, a crossing of two transactions that running again resolves, or a real fault.
#include <string_view>

namespace morvane::site::postgres {

enum class StateMeaning {
  /** 23505: a unique constraint refused a write; two requests raced for the same thing. */
  unique_violation,
  /** The connection failed, the server is going away, out of resources or out of time. */
  unavailable,
  /** 40001 and 40P01: the transaction lost a race and changed nothing; run it again. */
  retry,
  /** Anything else: a fault in the statement or the data, reported as it is. */
  other,
};

/** The meaning of a five-character SQLSTATE; an empty one (no answer from the server) is `unavailable`. */
StateMeaning meaning_of_state(std::string_view sqlstate);

}  // namespace morvane::site::postgres
