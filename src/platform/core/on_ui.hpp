#pragma once
// Runs work on the main thread and waits for its result from another thread, and hands
// script to pages and waits for their answers. Every wait here has a limit
// (wait_limits.hpp, read through the shell).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/core/shell.hpp"

namespace morvane {

inline constexpr const char* closed_channel_error = "receiving on a closed channel";
inline constexpr const char* event_loop_gone_error = "the event loop is no longer running";

inline std::string main_thread_timeout_error(std::chrono::milliseconds limit) {
  return fmt::format("the main thread did not take up the work within {} ms", limit.count());
}
inline std::string page_timeout_error(std::chrono::milliseconds limit) {
  return fmt::format("the page did not answer within {} ms", limit.count());
}

namespace detail {

template <typename Result>
struct Handoff {
  enum class Stage { queued, running, answered, abandoned, dropped };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::queued;
  std::optional<Result> result;
};

// Lives as long as the queued task: a task dropped unrun (or left by an exception)
// releases its waiter.
template <typename Result>
struct DropNotice {
  std::shared_ptr<Handoff<Result>> handoff;
  explicit DropNotice(std::shared_ptr<Handoff<Result>> h) : handoff(std::move(h)) {}
  DropNotice(const DropNotice&) = delete;
  DropNotice& operator=(const DropNotice&) = delete;
  ~DropNotice() {
    using Stage = typename Handoff<Result>::Stage;
    std::lock_guard lock(handoff->mutex);
    if (handoff->stage == Stage::queued || handoff->stage == Stage::running) {
      handoff->stage = Stage::dropped;
      handoff->changed.notify_all();
    }
  }
};

}  // namespace detail

// `f` returns std::expected<T, std::string>. Never call this on the main thread.
//
// Work the main thread has not started within the shell's main-thread limit is withdrawn
// (it will never run) and the call fails with a timeout; work it has started is waited
// for, because `f` may use the caller's data and main-thread work never waits itself.
template <typename F>
auto on_ui(Shell& shell, F f) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  using Handoff = detail::Handoff<Result>;
  using Stage = typename Handoff::Stage;
  auto handoff = std::make_shared<Handoff>();
  auto notice = std::make_shared<detail::DropNotice<Result>>(handoff);
  const bool queued = shell.post_to_ui([handoff, notice, f = std::move(f)]() mutable {
    {
      std::lock_guard lock(handoff->mutex);
      if (handoff->stage != Stage::queued) return;  // the waiter gave up
      handoff->stage = Stage::running;
    }
    Result result = f();
    std::lock_guard lock(handoff->mutex);
    handoff->result.emplace(std::move(result));
    handoff->stage = Stage::answered;
    handoff->changed.notify_all();
  });
  notice.reset();  // only the queued task owns it now
  if (!queued) return std::unexpected(std::string(event_loop_gone_error));

  const auto limit = shell.main_thread_limit();
  std::unique_lock lock(handoff->mutex);
  const auto settled = [&handoff] { return handoff->stage == Stage::answered || handoff->stage == Stage::dropped; };
  if (!handoff->changed.wait_for(lock, limit, settled)) {
    if (handoff->stage == Stage::queued) {
      handoff->stage = Stage::abandoned;
      return std::unexpected(main_thread_timeout_error(limit));
    }
    handoff->changed.wait(lock, settled);  // running: it ends without waiting on anything
  }
  if (handoff->stage == Stage::dropped) return std::unexpected(std::string(closed_channel_error));
  return std::move(*handoff->result);
}

// What became of a script handed to one page.
enum class PageAnswer {
  answered,   // the page ran it
  no_window,  // no window has that label (any more)
  rejected,   // the evaluation failed, or the page went away without answering
  silent,     // no answer within the page limit
};

struct PageOutcome {
  PageAnswer answer = PageAnswer::answered;
  std::string error;  // for rejected and silent
};

namespace detail {

struct PageAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<PageOutcome>> outcomes;
  std::size_t open = 0;

  void settle(std::size_t index, PageOutcome outcome) {
    std::lock_guard lock(mutex);
    if (outcomes[index]) return;
    outcomes[index] = std::move(outcome);
    --open;
    changed.notify_all();
  }
};

// Held by a page's answer callback: a callback dropped unanswered settles its page.
struct PageSlot {
  std::shared_ptr<PageAnswers> answers;
  std::size_t index;
  PageSlot(std::shared_ptr<PageAnswers> a, std::size_t i) : answers(std::move(a)), index(i) {}
  PageSlot(const PageSlot&) = delete;
  PageSlot& operator=(const PageSlot&) = delete;
  ~PageSlot() { answers->settle(index, {PageAnswer::rejected, closed_channel_error}); }
};

}  // namespace detail

// Hands `script` to the pages of all `labels` at once and waits, from a worker thread, for
// their answers for at most one page limit after the hand-over; one outcome per label, in order. A slow
// page costs one limit however many pages there are, and holds up nobody else's answer.
inline std::vector<PageOutcome> evaluate_in_pages(Shell& shell, const std::vector<std::string>& labels,
                                                  const std::string& script) {
  auto answers = std::make_shared<detail::PageAnswers>();
  answers->outcomes.resize(labels.size());
  answers->open = labels.size();

  auto started = on_ui(shell, [&shell, &labels, &script, answers]() -> std::expected<void, std::string> {
    for (std::size_t index = 0; index < labels.size(); ++index) {
      if (!shell.window_exists(labels[index])) {
        answers->settle(index, {PageAnswer::no_window, {}});
        continue;
      }
      auto slot = std::make_shared<detail::PageSlot>(answers, index);
      shell.evaluate_script(labels[index], script, [slot](std::expected<void, std::string> outcome) {
        if (outcome) {
          slot->answers->settle(slot->index, {PageAnswer::answered, {}});
        } else {
          slot->answers->settle(slot->index, {PageAnswer::rejected, std::move(outcome.error())});
        }
      });
    }
    return {};
  });

  std::vector<PageOutcome> outcomes(labels.size());
  std::unique_lock lock(answers->mutex);
  if (!started) {
    // Pages the main thread never reached were not handed anything.
    for (auto& outcome : outcomes) outcome = {PageAnswer::rejected, started.error()};
    return outcomes;
  }
  // Measured from the hand-over, so a slow main thread does not eat into the pages' time.
  const auto limit = shell.page_answer_limit();
  answers->changed.wait_for(lock, limit, [&answers] { return answers->open == 0; });
  for (std::size_t index = 0; index < labels.size(); ++index) {
    outcomes[index] = answers->outcomes[index].value_or(PageOutcome{PageAnswer::silent, page_timeout_error(limit)});
  }
  return outcomes;
}

// The same for one page: false when no window has that label, the error text when the
// page rejected the script or stayed silent.
inline std::expected<bool, std::string> evaluate_in_page(Shell& shell, const std::string& label,
                                                         const std::string& script) {
  const auto outcome = evaluate_in_pages(shell, {label}, script).front();
  switch (outcome.answer) {
    case PageAnswer::answered: return true;
    case PageAnswer::no_window: return false;
    case PageAnswer::rejected:
    case PageAnswer::silent: return std::unexpected(outcome.error);
  }
  return true;
}

}  // namespace morvane
