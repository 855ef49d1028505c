/*
 * Reads a page message into a call while keeping long string arguments out of the JSON step. The
 * strings are lifted out of `args` first, the lightened message goes through JSON and
 * `commands::read_page_call`, and the strings then rejoin the decoded call. A message or `args`
 * that is not a plain object skips the lifting, so the reader alone judges it.
 */
#include "platform/gtk/page_message.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace morvane::gtk {
namespace {

struct ValueDeleter {
  void operator()(JSCValue* value) const {
    if (value) g_object_unref(value);
  }
};
using Value = std::unique_ptr<JSCValue, ValueDeleter>;

struct NamesDeleter {
  void operator()(char** names) const { g_strfreev(names); }
};

bool plain_object(JSCValue* value) {
  return value && jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value);
}

// Only well-formed UTF-16 converts to UTF-8 without loss.
bool well_formed(JSCContext* context, JSCValue* text) {
  // If the script call throws, the answer is not a boolean and the text counts as not well formed,
  // so it stays in the JSON. The exception is cleared so that it does not linger in the context.
  Value check(jsc_context_evaluate(context, "(function (text) { return text.isWellFormed(); })", -1));
  Value answer(check ? jsc_value_function_call(check.get(), JSC_TYPE_VALUE, text, G_TYPE_NONE) : nullptr);
  jsc_context_clear_exception(context);
  return answer && jsc_value_is_boolean(answer.get()) && jsc_value_to_boolean(answer.get());
}

std::string utf8_text(JSCValue* text) {
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The explicit size keeps any NUL characters inside the text; empty bytes may come with a null
  // pointer.
  std::string copy(data ? data : "", size);
  g_bytes_unref(bytes);
  return copy;
}

}  // namespace

std::expected<commands::PageCall, std::string> read_page_message(JSCValue* message) {
  // The strings are taken out of the message (it is the host's own copy of the page's
  // value) and put back into the decoded arguments under the same keys.
  std::vector<std::pair<std::string, std::string>> taken;
  if (plain_object(message)) {
    Value args(jsc_value_object_get_property(message, "args"));
    if (plain_object(args.get())) {
      JSCContext* context = jsc_value_get_context(args.get());
      std::unique_ptr<char*, NamesDeleter> names(jsc_value_object_enumerate_properties(args.get()));
      for (char** name = names.get(); name && *name; ++name) {
        Value member(jsc_value_object_get_property(args.get(), *name));
        if (!member || !jsc_value_is_string(member.get()) || !well_formed(context, member.get())) continue;
        taken.emplace_back(*name, utf8_text(member.get()));
        // Null keeps the key in place: {"text":"abc","n":3} is serialised as {"text":null,"n":3},
        // and "text" gets "abc" back after the reader has run.
        Value placeholder(jsc_value_new_null(context));
        jsc_value_object_set_property(args.get(), *name, placeholder.get());
      }
    }
  }
  char* json_text = jsc_value_to_json(message, 0);
  auto call = commands::read_page_call(json_text ? json_text : "");
  g_free(json_text);
  // When the reader refuses the call, its error is returned as it is and the taken strings are
  // dropped.
  if (call && call->args.is_object()) {
    for (auto& [name, text] : taken) call->args[name] = std::move(text);
  }
  return call;
}

}  // namespace morvane::gtk
