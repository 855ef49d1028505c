// The command bridge: exact names, argument decoding by key and JSON type, caller classes
// checked before anything runs, UI commands answered at once and async ones on the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "commands/bridge.hpp"
#include "commands/runtime_report.hpp"

namespace morvane::commands {
namespace {

// The future is taken from the promise by a member initialiser, so the promise has to be declared
// first: members are built in declaration order.
struct Outcome {
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();
  // The returned function keeps a plain pointer to this object, so the Outcome must stay in place
  // until the answer has come. A promise takes one value, so a second answer makes set_value
  // throw.
  Reply reply() {
    return [this](Result result) { promise.set_value(std::move(result)); };
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  // Declared before the bridge that is built on it, so the pool exists first and is destroyed
  // after the bridge.
  WorkerPool workers{2};
  Bridge bridge{workers};
  // Atomic because handlers of async commands add to it on worker threads while the test thread
  // reads it.
  std::atomic<int> runs{0};

  // Gives every command in the table the same handler, which counts the run and echoes the decoded
  // arguments. A test can then tell both whether a handler ran and what reached it.
  void route_all() {
    for (const auto& spec : command_table()) {
      bridge.route(spec.name, [this](const Call& call) -> Result {
        ++runs;
        return call.args.json();
      });
    }
  }

  // Blocks until the reply arrives, so it serves UI and async commands alike. The Outcome lives on
  // this stack frame, and waiting in get() keeps it alive for as long as a worker may still
  // answer.
  Result call(std::string_view label, std::string_view command, const Json& args) {
    Outcome outcome;
    bridge.dispatch(label, command, args, outcome.reply());
    return outcome.future.get();
  }
};

// The set drops repeated names, so the count is of distinct ones. The last check shows that lookup
// is case-sensitive: a capital letter finds nothing.
TEST_F(BridgeTest, TheTableHoldsTheNineteenCommandsOnce) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) names.insert(spec.name);
  EXPECT_EQ(names.size(), 19u);
  EXPECT_EQ(find_command("language_read")->caller, Caller::any_page);
  EXPECT_EQ(find_command("wallpaper_report")->caller, Caller::wallpaper_only);
  EXPECT_EQ(find_command("snapshot_current")->runs, Runs::ui);
  EXPECT_EQ(find_command("apply_snapshot")->runs, Runs::async);
  EXPECT_EQ(find_command("Apply_snapshot"), nullptr);
}

// Calls the decoder directly, with no bridge or handler in between. Two kinds of null differ here:
// an optional key such as `resume` disappears when null, while `connection` of delivery_finish is
// required, may be null, and is kept as null.
TEST_F(BridgeTest, DecodesArgumentsByKeyAndType) {
  struct Case {
    std::string_view command;
    Json args;
    std::optional<Json> decoded;  // nothing: rejected
  };
  const Case cases[] = {
      {"set_paused", {{"paused", true}}, Json{{"paused", true}}},
      {"set_paused", Json::object(), std::nullopt},
      {"set_paused", {{"paused", "true"}}, std::nullopt},
      {"set_paused", {{"paused", nullptr}}, std::nullopt},
      {"set_paused", Json::array(), std::nullopt},
      // optional keys: missing and null both mean absent; extra keys are ignored
      {"apply_snapshot", {{"json", "{}"}}, Json{{"json", "{}"}}},
      {"apply_snapshot", {{"json", "{}"}, {"resume", nullptr}, {"delivery", nullptr}, {"x", 1}}, Json{{"json", "{}"}}},
      {"apply_snapshot", {{"json", "{}"}, {"resume", 1}}, std::nullopt},
      {"apply_snapshot", {{"json", "{}"}, {"delivery", "d"}}, std::nullopt},
      {"set_disabled_displays", {{"disabled", {"a", "b"}}}, Json{{"disabled", {"a", "b"}}}},
      {"set_disabled_displays", {{"disabled", {"a", 1}}}, std::nullopt},
      {"delivery_finish", {{"id", "t"}, {"generation", 3}, {"connection", nullptr}},
       Json{{"id", "t"}, {"generation", 3}, {"connection", nullptr}}},
      {"delivery_finish", {{"id", "t"}, {"generation", -1}, {"connection", nullptr}}, std::nullopt},
      {"delivery_finish", {{"id", "t"}, {"generation", 1.5}, {"connection", nullptr}}, std::nullopt},
      {"delivery_finish", {{"id", "t"}, {"generation", 3}}, std::nullopt},
      {"relay_request", {{"method", "GET"}, {"path", "/x"}, {"token", "k"}, {"body", nullptr}},
       Json{{"method", "GET"}, {"path", "/x"}, {"token", "k"}}},
      {"connection_runtime_report", {{"cryptoReady", false}, {"error", nullptr}}, Json{{"cryptoReady", false}}},
      {"desktop_status", nullptr, Json::object()},
  };
  for (const auto& c : cases) {
    // The lookup result is dereferenced unchecked, so a command named in the cases has to exist in
    // the table.
    const auto decoded = decode_arguments(*find_command(c.command), c.args);
    if (c.decoded) {
      // A fatal check, because the next line reads the decoded value, which does not exist after a
      // rejection.
      ASSERT_TRUE(decoded) << c.command << " " << c.args.dump() << ": " << decoded.error();
      EXPECT_EQ(decoded->json(), *c.decoded) << c.command;
    } else {
      EXPECT_FALSE(decoded) << c.command << " " << c.args.dump();
    }
  }
}

TEST_F(BridgeTest, RejectedCallsRunNothing) {
  // Handlers are in place for the whole table, so a count of 0 at the end means the calls were
  // stopped, not that there was nothing to run.
  route_all();
  EXPECT_EQ(call("control", "no_such_command", Json::object()).error(), "command no_such_command not found");
  EXPECT_EQ(call("control", "set_paused", {{"paused", 1}}).error(),
            "invalid args `paused` for command `set_paused`: expected a boolean");
  // The arguments are well formed here, so the label alone causes the refusal.
  EXPECT_EQ(call("wallpaper-1", "apply_snapshot", {{"json", "{}"}}).error(),
            "Only the bundled control window may change the desktop");
  // The control label is compared whole: a longer label that merely begins with it is refused.
  EXPECT_EQ(call("controlx", "set_paused", {{"paused", true}}).error(),
            "Only the bundled control window may change the desktop");
  EXPECT_EQ(call("control", "wallpaper_report", {{"report", Json::object()}}).error(),
            "Only a wallpaper may report its rendered state");
  // The label is the window's, never one the page names in its arguments.
  EXPECT_EQ(call("wallpaper-2", "set_paused", {{"paused", true}, {"label", "control"}}).error(),
            "Only the bundled control window may change the desktop");
  EXPECT_EQ(runs, 0);
}

TEST_F(BridgeTest, CallersThatPassReachTheirHandlers) {
  route_all();
  // The handler echoes what it was given, so this also shows that a nested report passes through
  // decoding unchanged, and that a label with a two-digit number counts as a wallpaper.
  EXPECT_EQ(*call("wallpaper-12", "wallpaper_report", {{"report", {{"generation", 1}}}}),
            (Json{{"report", {{"generation", 1}}}}));
  EXPECT_TRUE(call("wallpaper-3", "language_read", Json::object()));
  EXPECT_TRUE(call("control", "language_read", Json::object()));
  EXPECT_TRUE(call("control", "apply_snapshot", {{"json", "{}"}}));
  // One run for each of the four calls above, so language_read reached its handler from both kinds
  // of window.
  EXPECT_EQ(runs, 4);
}

TEST_F(BridgeTest, UiCommandsAnswerBeforeDispatchReturnsAndAsyncOnesOnAWorker) {
  const auto caller = std::this_thread::get_id();
  // Plain variables are enough: the worker writes async_thread before it fulfils the promise, and
  // the test reads it after get() has returned, which orders the two.
  std::thread::id ui_thread, async_thread;
  bridge.route("snapshot_current", [&](const Call&) -> Result {
    ui_thread = std::this_thread::get_id();
    return 1;
  });
  bridge.route("desktop_status", [&](const Call&) -> Result {
    async_thread = std::this_thread::get_id();
    return 2;
  });
  // Read straight after dispatch without any wait, so it is true only if the reply ran before
  // dispatch returned.
  bool answered = false;
  bridge.dispatch("control", "snapshot_current", Json::object(), [&](Result r) { answered = r.has_value(); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(ui_thread, caller);
  EXPECT_EQ(*call("control", "desktop_status", Json::object()), 2);
  EXPECT_NE(async_thread, caller);
}

TEST_F(BridgeTest, UnroutedCommandsAndThrowingHandlersStillAnswer) {
  // The command is in the table but has no handler yet. It gets the same answer as an unknown
  // name, rather than leaving the caller waiting.
  EXPECT_EQ(call("control", "desktop_status", Json::object()).error(), "command desktop_status not found");
  // The exception's text becomes the error of the call. If it stopped at the worker with no reply,
  // the get() inside call() would wait forever.
  bridge.route("desktop_status", [](const Call&) -> Result { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(call("control", "desktop_status", Json::object()).error(), "disk on fire");
}

// A page message whose arguments nest `levels` containers deep.
std::string nested_call(std::string_view command, std::size_t levels) {
  // The arguments object counts as one level, so `levels` minus one arrays go inside it: 3 gives
  // {"connection":[[]]}. `levels` must be at least 2, since 1 leaves the key without a value and 0
  // wraps around.
  return "{\"command\":\"" + std::string(command) + "\",\"args\":{\"connection\":" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}}";
}

TEST_F(BridgeTest, PageMessagesNestedPastTheLimitAreAnsweredWithAnArgumentError) {
  route_all();
  // The arguments object itself is the first level.
  auto deepest = read_page_call(nested_call("connection_save", max_argument_depth));
  // At the limit of 64 the text holds the arguments object and 63 arrays inside it, and is still
  // accepted.
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->command, "connection_save");
  // Sends the deepest accepted arguments through decoding and a handler as well. This is the
  // single run counted at the end.
  const auto answered = call("control", deepest->command, deepest->args);
  ASSERT_TRUE(answered) << answered.error();

  // The limit is spelled out in this text, so a change of max_argument_depth has to be made here
  // too.
  const std::string too_deep = "invalid args for command `connection_save`: nested deeper than 64 levels";
  // One level over the limit pins the boundary. The two huge depths would cost a reader that
  // recurses once per level a great deal of stack.
  for (const std::size_t levels : {max_argument_depth + 1, std::size_t{40000}, std::size_t{2000000}}) {
    auto refused = read_page_call(nested_call("connection_save", levels));
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error(), too_deep);
  }
  // In order: empty text, an array instead of an object, no command, a command that is not text,
  // and an object cut off before its closing brace.
  for (const std::string_view bad : {"", "[]", "{\"args\":{}}", "{\"command\":7}", "{\"command\":\"x\""}) {
    EXPECT_EQ(read_page_call(bad).error(), malformed_call_error) << bad;
  }
  auto plain = read_page_call(R"({"command":"set_paused","args":{"paused":true}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->args, (Json{{"paused", true}}));
  // Missing arguments are read as null, which the decoder accepts for this command as an empty
  // object.
  EXPECT_EQ(read_page_call(R"({"command":"desktop_status"})")->args, nullptr);
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, DeferredCommandsAnswerWheneverTheirHandlerDoes) {
  // Holds the reply after the handler has returned. It points into `outcome`, so it is called
  // while that object is still in scope.
  Reply later;
  bridge.route_deferred("desktop_status", [&later](const Call&, Reply reply) { later = std::move(reply); });
  Outcome outcome;
  bridge.dispatch("control", "desktop_status", Json::object(), outcome.reply());
  // The handler has already returned or is about to, yet no answer may appear until the stored
  // reply is called.
  EXPECT_EQ(outcome.future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  later(Json(3));
  EXPECT_EQ(*outcome.future.get(), 3);
  // The caller check still comes first.
  EXPECT_EQ(call("wallpaper-1", "desktop_status", Json::object()).error(),
            "Only the bundled control window may change the desktop");
}

TEST(ConnectionRuntimeReport, StoresTheHealthWithinTheLimit) {
  WorkerPool workers{1};
  Bridge bridge{workers};
  ConnectionHealth health;
  bridge.route("connection_runtime_report",
               [&](const Call& call) { return connection_runtime_report(health, call.args); });
  auto report = [&](Json args) {
    // Starts as an error, so a reply that does not come is not mistaken for success. `out` is read
    // right after dispatch with no wait, which relies on this command being answered before
    // dispatch returns.
    Result out = std::unexpected(std::string("no answer"));
    bridge.dispatch("control", "connection_runtime_report", args, [&](Result r) { out = std::move(r); });
    return out;
  };
  EXPECT_TRUE(health.get().is_null());
  // A stored report answers with null, and a report without `error` is kept with an explicit null
  // under that key.
  EXPECT_EQ(*report({{"cryptoReady", true}}), nullptr);
  EXPECT_EQ(health.get(), (Json{{"cryptoReady", true}, {"error", nullptr}}));
  const std::string at_limit(2048, 'e');
  EXPECT_TRUE(report({{"cryptoReady", false}, {"error", at_limit}}));
  EXPECT_EQ(health.get(), (Json{{"cryptoReady", false}, {"error", at_limit}}));
  // Bytes count, not characters: 683 three-byte characters are 2049 bytes.
  std::string over;
  for (int i = 0; i < 683; ++i) over += "错";
  EXPECT_EQ(report({{"cryptoReady", true}, {"error", over}}).error(), "连接状态内容过长。");
  EXPECT_EQ(report({{"cryptoReady", true}, {"error", at_limit + "e"}}).error(), "连接状态内容过长。");
  // Neither refused report left a trace: the health is still the last accepted one, with
  // cryptoReady false.
  EXPECT_EQ(health.get(), (Json{{"cryptoReady", false}, {"error", at_limit}}));
  EXPECT_EQ(report({{"cryptoReady", true}, {"error", at_limit}, {"x", 1}}).has_value(), true);
  // An error text alone is not enough, because cryptoReady is required.
  EXPECT_EQ(report({{"error", "x"}}).has_value(), false);
}

}  // namespace
}  // namespace morvane::commands
