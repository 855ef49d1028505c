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

}  // namespace morvane
