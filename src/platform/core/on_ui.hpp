#pragma once
// Runs a function on the main thread and waits for its result from another thread.
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/core/shell.hpp"

namespace morvane {

inline constexpr const char* closed_channel_error = "receiving on a closed channel";
inline constexpr const char* event_loop_gone_error = "the event loop is no longer running";

// `f` returns std::expected<T, std::string>. Never call this on the main thread.
template <typename F>
auto on_ui(Shell& shell, F f) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  const bool queued = shell.post_to_ui([promise, f = std::move(f)]() mutable {
    try {
      promise->set_value(f());
    } catch (const std::future_error&) {
      // nobody waits any more
    }
  });
  if (!queued) return std::unexpected(std::string(event_loop_gone_error));
  promise.reset();  // only the queued task owns it now: dropping the task breaks the promise
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(closed_channel_error));
  }
}

// Evaluates script in the page of a window and waits, from a worker thread, for the
// page's answer. False when no window has that label; the evaluation's error text when
// the page rejects the script.
inline std::expected<bool, std::string> evaluate_in_page(Shell& shell, const std::string& label,
                                                         const std::string& script) {
  using Outcome = std::expected<void, std::string>;
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto answered = answer->get_future();
  // Only the callback keeps the promise: a callback dropped unanswered breaks it.
  auto started = on_ui(shell, [&shell, &label, &script, answer = std::move(answer)]() mutable
                       -> std::expected<bool, std::string> {
    if (!shell.window_exists(label)) return false;
    shell.evaluate_script(label, script, [answer = std::move(answer)](Outcome outcome) {
      try {
        answer->set_value(std::move(outcome));
      } catch (const std::future_error&) {
        // answered already
      }
    });
    return true;
  });
  if (!started || !*started) return started;
  try {
    if (auto outcome = answered.get(); !outcome) return std::unexpected(outcome.error());
  } catch (const std::future_error&) {
    return std::unexpected(std::string(closed_channel_error));
  }
  return true;
}

}  // namespace morvane
