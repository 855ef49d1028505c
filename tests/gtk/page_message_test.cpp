/*
 * Holds the direct reading of a script message to the result of the longer way through JSON text.
 * Each case is JavaScript source, evaluated once for each way: one value is turned into text and
 * parsed, the other is read as it is. Both must agree on success, and then on command and
 * arguments, or else on the error text. The cases don't state which outcome is right, only that
 * the two are the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/gtk/page_message.hpp"

namespace morvane::gtk {
namespace {

struct ContextDeleter {
  void operator()(JSCContext* context) const { g_object_unref(context); }
};
struct ValueDeleter {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
using Value = std::unique_ptr<JSCValue, ValueDeleter>;

class PageMessageTest : public ::testing::Test {
 protected:
  Value evaluate(const std::string& source) {
    return Value(jsc_context_evaluate(context_.get(), ("(" + source + ")").c_str(), -1));
  }
  // What the bridge read from the whole message's JSON text.
  std::expected<commands::PageCall, std::string> through_json_text(const std::string& source) {
    Value message = evaluate(source);
    char* text = jsc_value_to_json(message.get(), 0);
    // No text at all is read as empty text, and g_free accepts null.
    auto call = commands::read_page_call(text ? text : "");
    g_free(text);
    return call;
  }

  std::unique_ptr<JSCContext, ContextDeleter> context_{jsc_context_new()};
};

TEST_F(PageMessageTest, ReadsTheSameCallAsTheMessagesJsonText) {
  // Wraps a string in 70 arrays; with the message and its args around them, that makes 72 levels
  // of nesting for both readers to treat alike.
  const std::string deep = "(() => { let v = 'leaf'; for (let i = 0; i < 70; i++) v = [v]; return v; })()";
  const std::string cases[] = {
      // A snapshot's text: big, with escapes, non-Latin-1 text and a NUL, beside other arguments.
      R"({command: "apply_snapshot", args: {json: JSON.stringify({text: "\"中文\" \\ \n" + "x".repeat(300000) + "\u0000"}),
          resume: true, delivery: {id: "a", revision: 3}}})",
      R"({command: "set_paused", args: {paused: false}})",
      R"({command: "desktop_status"})",
      R"({command: "desktop_status", args: null})",
      R"({command: "language_set", args: {locale: "en", unused: undefined, other: "kept out later"}})",
      R"({command: "language_set", args: {locale: new String("en")}})",
      R"({command: "language_set", args: ["en"]})",
      R"({command: "language_set", args: "en"})",
      R"({command: 7, args: {locale: "en"}})",
      R"({args: {locale: "en"}})",
      R"("apply_snapshot")",
      R"({command: "apply_snapshot", args: {json: "text", nested: )" + deep + "}}",
      // A lone surrogate has no UTF-8 form: refused as an unreadable call, as before.
      R"({command: "apply_snapshot", args: {json: "a\ud800b"}})",
      R"({command: "apply_snapshot", args: {json: "a\udc00b" + "y".repeat(100000)}})",
  };
  for (const auto& source : cases) {
    const auto expected = through_json_text(source);
    Value message = evaluate(source);
    const auto call = read_page_message(message.get());
    // Stops the test on a mismatch, because the lines below take the error or the value from both
    // results.
    ASSERT_EQ(call.has_value(), expected.has_value()) << source.substr(0, 200);
    if (!expected) {
      EXPECT_EQ(call.error(), expected.error()) << source.substr(0, 200);
      continue;
    }
    EXPECT_EQ(call->command, expected->command) << source.substr(0, 200);
    EXPECT_EQ(call->args, expected->args) << source.substr(0, 200);
  }
}

}  // namespace
}  // namespace morvane::gtk
