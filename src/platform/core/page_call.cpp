#include "platform/core/page_call.hpp"

#include <fmt/format.h>

namespace morvane::commands {

std::expected<PageCall, std::string> read_page_call(std::string_view text) {
  // The parser reports each value's depth as it goes; anything deeper than the limit is
  // dropped before it is built, so a hostile nesting costs one pass over its text.
  bool too_deep = false;
  // The message object is depth 0, so the arguments' k-th nested container opens at depth k.
  const Json::parser_callback_t keep_shallow = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth > static_cast<int>(max_argument_depth)) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json call = Json::parse(text, keep_shallow, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("command") || !call["command"].is_string()) {
    return std::unexpected(std::string(malformed_call_error));
  }
  auto command = call["command"].get<std::string>();
  if (too_deep) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: nested deeper than {} levels", command, max_argument_depth));
  }
  Json args = call.contains("args") ? std::move(call["args"]) : Json(nullptr);
  return PageCall{std::move(command), std::move(args)};
}

std::string page_call_guard_script(std::string_view handler_name) {
  // Walks the message as the engine's serializer does (each object once, depth-first with
  // its own stack) and wraps the handlers' shared postMessage, so no page script can reach
  // the unguarded one.
  return fmt::format(R"JS((() => {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[{0}];
  if (!handler) return;
  const proto = Object.getPrototypeOf(handler);
  const post = proto.postMessage;
  const tooDeep = (message) => {{
    const seen = new Set();
    const stack = [[message, 0]];
    while (stack.length > 0) {{
      const [value, depth] = stack.pop();
      if (value === null || typeof value !== "object" || seen.has(value)) continue;
      if (depth > {1}) return true;
      seen.add(value);
      for (const key of Object.keys(value)) stack.push([value[key], depth + 1]);
    }}
    return false;
  }};
  Object.defineProperty(proto, "postMessage", {{
    value: function postMessage(message) {{
      if (tooDeep(message)) {{
        const command = message && typeof message.command === "string" ? message.command : null;
        return Promise.reject(new Error(command === null ? {2}
          : "invalid args for command `" + command + "`: nested deeper than {1} levels"));
      }}
      return post.call(this, message);
    }},
    writable: false,
    configurable: false,
  }});
}})();)JS",
                     Json(handler_name).dump(), max_argument_depth, Json(malformed_call_error).dump());
}

}  // namespace morvane::commands
