#pragma once
// The command bridge: pages call named host commands with a JSON object of arguments.
// The bridge finds the command, decodes its arguments by key and JSON type, checks the
// caller's window, and runs the owning operation on the main thread or on the workers.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/page_call.hpp"
#include "platform/core/worker_pool.hpp"

namespace morvane::commands {

enum class Caller { control_only, wallpaper_only, any_page };
enum class Runs { ui, async };
enum class ArgType { boolean, string, string_array, object, unsigned_integer, any };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Caller caller;
  Runs runs;
};

// All nineteen commands the host answers.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The decoded arguments: exactly the command's keys, optional ones missing when absent
// (a null optional value counts as absent).
class Arguments {
 public:
  explicit Arguments(Json values) : values_(std::move(values)) {}
  bool has(std::string_view key) const { return values_.contains(key); }
  const Json& at(std::string_view key) const { return values_.at(key); }
  bool boolean(std::string_view key) const { return values_.at(key).get<bool>(); }
  std::string string(std::string_view key) const { return values_.at(key).get<std::string>(); }
  // A string argument in place, for texts too big to copy.
  std::string_view text(std::string_view key) const { return values_.at(key).get_ref<const std::string&>(); }
  const Json& json() const { return values_; }

 private:
  Json values_;
};

// Takes the values out of `args`: a page's call can carry megabytes of text.
std::expected<Arguments, std::string> decode_arguments(const CommandSpec& spec, Json args);

struct Call {
  std::string caller_label;
  Arguments args;
};

using Handler = std::function<Result(const Call&)>;
// An async command that answers by itself, later, without taking a worker thread: for
// commands whose whole work is one step on the main thread. It must call the reply once.
using DeferredHandler = std::function<void(const Call&, Reply)>;

class Bridge {
 public:
  explicit Bridge(WorkerPool& workers) : workers_(workers) {}

  // The owner of a command routes it here once it exists. A command of the table that
  // nobody routed is answered as unknown.
  void route(std::string_view name, Handler handler);
  // The same for an async command that answers by itself.
  void route_deferred(std::string_view name, DeferredHandler handler);

  // Runs one call. `reply` is called exactly once: before `dispatch` returns for
  // UI commands and rejected calls, on a worker thread for async commands, whenever the
  // handler answers for deferred ones.
  void dispatch(std::string_view caller_label, std::string_view command, Json args, Reply reply);

 private:
  WorkerPool& workers_;
  std::mutex mutex_;
  struct Route {
    Handler handler;
    DeferredHandler deferred;
  };
  std::map<std::string, Route, std::less<>> handlers_;
};

std::string unknown_command_error(std::string_view command);

}  // namespace morvane::commands
