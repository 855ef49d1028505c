/*
 * Carries a page's call through a fixed order: look up the table row and route, decode the
 * arguments, check the caller, run the handler. A call that fails one of the first three steps is
 * answered at once with an error text and its handler does not run. Owners fill the route map, and
 * dispatch copies the route out under the mutex, so no handler runs with the lock held. The table
 * row picks the thread for plain handlers, while a deferred handler starts on the thread that
 * called dispatch, whatever the row says.
 */
#include "commands/bridge.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "model/caller.hpp"

namespace morvane::commands {
namespace {

using enum ArgType;

constexpr std::array<ArgSpec, 1> paused_args{{{"paused", boolean}}};
constexpr std::array<ArgSpec, 1> disabled_args{{{"disabled", string_array}}};
// The third member marks an argument as optional; where it is left out, the key is required.
constexpr std::array<ArgSpec, 3> apply_args{{{"json", string}, {"resume", boolean, true}, {"delivery", object, true}}};
constexpr std::array<ArgSpec, 1> report_args{{{"report", object}}};
// `any` accepts every JSON value but the key must still be there: {"connection": null} passes,
// while a call without "connection" is refused.
constexpr std::array<ArgSpec, 3> finish_args{{{"id", string}, {"generation", unsigned_integer}, {"connection", any}}};
constexpr std::array<ArgSpec, 1> id_args{{{"id", string}}};
// `decided`: the user allowed or declined the offer in the control window.
constexpr std::array<ArgSpec, 2> clear_args{{{"id", string}, {"decided", boolean, true}}};
constexpr std::array<ArgSpec, 1> connection_args{{{"connection", any}}};
constexpr std::array<ArgSpec, 4> relay_args{
    {{"method", string}, {"path", string}, {"token", string}, {"body", any, true}}};
constexpr std::array<ArgSpec, 2> runtime_report_args{{{"cryptoReady", boolean}, {"error", string, true}}};
constexpr std::array<ArgSpec, 1> enabled_args{{{"enabled", boolean}}};
constexpr std::array<ArgSpec, 1> locale_args{{{"locale", string}}};

using enum Caller;
using enum Runs;

// The rows hold spans into the arrays above, so those must live as long as the table does. The row
// count is part of the type: a new command needs it raised, and a count set too high would add
// rows with empty names.
constexpr std::array<CommandSpec, 19> table{{
    {"desktop_status", {}, control_only, async},
    {"open_schedule_editor", {}, control_only, ui},
    {"set_paused", paused_args, control_only, async},
    {"set_disabled_displays", disabled_args, control_only, async},
    {"apply_snapshot", apply_args, control_only, async},
    {"wallpaper_report", report_args, wallpaper_only, async},
    {"delivery_finish", finish_args, control_only, async},
    {"delivery_abort", id_args, control_only, async},
    {"connection_load", {}, control_only, async},
    {"connection_save", connection_args, control_only, async},
    {"connection_pending", {}, control_only, ui},
    {"connection_clear", clear_args, control_only, ui},
    {"snapshot_current", {}, control_only, ui},
    {"relay_request", relay_args, control_only, async},
    {"connection_runtime_report", runtime_report_args, control_only, ui},
    {"set_launch_at_login", enabled_args, control_only, async},
    {"language_read", {}, any_page, ui},
    {"language_set", locale_args, control_only, async},
    {"language_initialize", locale_args, control_only, async},
}};

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case boolean: return value.is_boolean();
    case string: return value.is_string();
    case string_array:
      return value.is_array() && std::ranges::all_of(value, [](const Json& item) { return item.is_string(); });
    case object: return value.is_object();
    case unsigned_integer:
      // A non-negative number may also be held as a signed integer, so the sign decides there: a
      // signed 5 passes, -1 does not. 5.0 is held as a floating-point number and is refused.
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case any: return true;
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case boolean: return "a boolean";
    case string: return "a string";
    case string_array: return "an array of strings";
    case object: return "an object";
    case unsigned_integer: return "an unsigned integer";
    case any: return "a JSON value";
  }
  return "a value";
}

std::expected<void, std::string> check_caller(Caller caller, std::string_view label) {
  switch (caller) {
    case control_only: return ensure_control(label);
    case wallpaper_only: return ensure_wallpaper(label);
    case any_page: return {};
  }
  return {};
}

// A handler that throws still answers its caller, with the exception's text.
Result run_handler(const Handler& handler, const Call& call) {
  try {
    return handler(call);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// name has no row.
const CommandSpec* find_command(std::string_view name) {
  const auto found = std::ranges::find(table, name, &CommandSpec::name);
  return found == table.end() ? nullptr : &*found;
}

std::string unknown_command_error(std::string_view command) { return fmt::format("command {} not found", command); }

// Null arguments count as an empty object, so a command without required keys can be called with
// none. Arguments are checked in table order and the first one that fails gives the error; keys
// the command does not know are dropped silently.
std::expected<Arguments, std::string> decode_arguments(const CommandSpec& spec, Json args) {
  if (!args.is_null() && !args.is_object()) {
    return std::unexpected(fmt::format("invalid args for command `{}`: the arguments must be an object", spec.name));
  }
  if (args.is_null()) args = Json::object();
  std::vector<std::string_view> kept;
  for (const auto& arg : spec.args) {
    const auto found = args.find(arg.key);
    const bool missing = found == args.end();
    // This comes before the type check, so a null optional value is not a type error. It also
    // stays out of `kept` and is erased below: {"json": "x", "resume": null} becomes {"json":
    // "x"}, and has("resume") is then false.
    if (arg.optional && (missing || found->is_null())) continue;
    if (missing) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: missing required key {}", arg.key, spec.name, arg.key));
    }
    if (!has_type(*found, arg.type)) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected {}", arg.key, spec.name,
                                         type_name(arg.type)));
    }
    // The view is of the key in the table, not the one in `args`, so erasing members below cannot
    // leave it dangling.
    kept.push_back(arg.key);
  }
  // The page's own object minus what the command does not take: its values are not copied.
  for (auto it = args.begin(); it != args.end();) {
    if (std::ranges::find(kept, it.key()) == kept.end()) {
      // Erasing invalidates the iterator to the removed member; the loop goes on from the one
      // returned.
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  return Arguments(std::move(args));
}

void Bridge::route(std::string_view name, Handler handler) {
  std::lock_guard lock(mutex_);
  // Routing a name again replaces the whole entry, so an entry never has both kinds of handler
  // set.
  handlers_.insert_or_assign(std::string(name), Route{std::move(handler), nullptr});
}

void Bridge::route_deferred(std::string_view name, DeferredHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::string(name), Route{nullptr, std::move(handler)});
}

void Bridge::dispatch(std::string_view caller_label, std::string_view command, Json args, Reply reply) {
  const CommandSpec* spec = find_command(command);
  Route route;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = handlers_.find(command); spec && found != handlers_.end()) route = found->second;
  }
  // `route` is filled only when the name has both a table row and an entry, so past this line
  // `spec` is not null.
  if (!route.handler && !route.deferred) return reply(std::unexpected(unknown_command_error(command)));

  auto decoded = decode_arguments(*spec, std::move(args));
  if (!decoded) return reply(std::unexpected(decoded.error()));
  // Decoding came first, so a call from the wrong window with bad arguments gets the argument
  // error.
  if (auto allowed = check_caller(spec->caller, caller_label); !allowed) {
    return reply(std::unexpected(allowed.error()));
  }

  Call call{std::string(caller_label), std::move(*decoded)};
  if (route.deferred) {
    // Both the callback given to the handler and the catch below need the reply, so they share it.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    try {
      route.deferred(call, [shared_reply](Result result) { (*shared_reply)(std::move(result)); });
    } catch (const std::exception& error) {
      (*shared_reply)(std::unexpected(std::string(error.what())));
    }
    return;
  }
  Handler handler = std::move(route.handler);
  // There is no change of thread here: a `ui` command runs on the thread that called dispatch,
  // which therefore has to be the main thread.
  if (spec->runs == Runs::ui) return reply(run_handler(handler, call));

  // The pool can refuse the task, and the answer must then come from here, so the reply cannot
  // simply be moved into the task.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  const bool queued = workers_.post([handler = std::move(handler), call = std::move(call), shared_reply] {
    (*shared_reply)(run_handler(handler, call));
  });
  if (!queued) (*shared_reply)(std::unexpected(std::string("the asynchronous runtime is shutting down")));
}

}  // namespace morvane::commands
