#include "language/language.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/on_ui.hpp"

namespace morvane::language {
namespace {

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Marks the relabelling lock broken when its holder leaves by an exception, so that
// later applications refuse instead of trusting a half-done relabelling.
class BreakOnException {
 public:
  explicit BreakOnException(bool& broken) : broken_(broken), uncaught_(std::uncaught_exceptions()) {}
  BreakOnException(const BreakOnException&) = delete;
  BreakOnException& operator=(const BreakOnException&) = delete;
  ~BreakOnException() {
    if (std::uncaught_exceptions() > uncaught_) broken_ = true;
  }

 private:
  bool& broken_;
  int uncaught_;
};

}  // namespace

std::array<TrayLabel, 4> tray_labels(std::string_view locale) {
  if (locale == "en") {
    return {{{"edit", "Edit schedule"},
             {"control", "Show controls"},
             {"pause", "Pause / resume desktop"},
             {"quit", "Quit Morvane"}}};
  }
  return {{{"edit", "修改日程"}, {"control", "显示控制窗口"}, {"pause", "暂停 / 恢复桌面显示"}, {"quit", "退出 Morvane"}}};
}

std::string locale_announcement_script(std::string_view locale) {
  return "window.dispatchEvent(new CustomEvent(\"morvane:locale\",{detail:" + nlohmann::json(locale).dump() + "}));";
}

Language::Language(Shell& shell, std::filesystem::path data_directory, LanguageEffects effects)
    : shell_(shell), data_directory_(std::move(data_directory)), effects_(std::move(effects)) {}

std::expected<std::optional<std::string>, std::string> Language::read_saved() const {
  if (data_directory_.empty()) return fail(unreadable_preference);
  return read(data_directory_);
}

std::expected<std::string, std::string> Language::apply(std::string_view locale, bool persist) {
  return apply_from(Thread::worker, locale, persist);
}

std::expected<std::optional<std::string>, std::string> Language::apply_saved_at_start() {
  auto saved = read_saved();
  if (!saved || !*saved) return saved;
  auto applied = apply_from(Thread::main, **saved, false);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return std::optional<std::string>(std::move(*applied));
}

std::expected<std::string, std::string> Language::apply_from(Thread thread, std::string_view locale, bool persist) {
  if (!valid(locale)) return fail(unsupported_locale);
  // Held to the end, so a concurrent application waits and the last one wins everywhere.
  // The main thread takes it only at start-up, before any page can call a command.
  std::lock_guard lock(relabel_mutex_);
  if (relabel_lock_broken_) return fail(unsaved_preference);
  const BreakOnException breaker(relabel_lock_broken_);
  if (data_directory_.empty()) return fail(unreadable_preference);

  std::string in_force(locale);
  if (persist) {
    if (auto written = write(data_directory_, locale); !written) return std::unexpected(std::move(written.error()));
  } else {
    auto saved = read(data_directory_);
    if (!saved) return std::unexpected(std::move(saved.error()));
    // A choice the user saved wins over what a page proposes.
    if (*saved) in_force = std::move(**saved);
  }
  if (auto relabelled = relabel(thread, in_force); !relabelled) return std::unexpected(std::move(relabelled.error()));
  if (auto announced = announce(thread, in_force); !announced) return std::unexpected(std::move(announced.error()));
  return in_force;
}

std::expected<void, std::string> Language::relabel(Thread thread, std::string_view locale) {
  std::map<std::string, std::string> labels;
  for (const auto& item : tray_labels(locale)) labels.emplace(item.id, item.label);
  if (thread == Thread::main) {
    effects_.relabel_tray(labels);
    return {};
  }
  return on_ui(shell_, [this, &labels]() -> Outcome {
    effects_.relabel_tray(labels);
    return {};
  });
}

std::expected<void, std::string> Language::announce(Thread thread, std::string_view locale) {
  const std::string script = locale_announcement_script(locale);
  if (thread == Thread::main) {
    // Nothing may wait on the main thread; at start-up a failed announcement is ignored anyway.
    for (const auto& label : effects_.window_labels()) {
      if (shell_.window_exists(label)) shell_.evaluate_script(label, script, [](const Outcome&) {});
    }
    return {};
  }
  auto labels = on_ui(shell_, [this]() -> std::expected<std::vector<std::string>, std::string> {
    return effects_.window_labels();
  });
  if (!labels) return std::unexpected(std::move(labels.error()));
  // All pages at once: a page that refuses or stays silent keeps none of the others from
  // the news, and costs at most one page limit while the relabelling lock is held.
  for (const auto& outcome : evaluate_in_pages(shell_, *labels, script)) {
    if (outcome.answer == PageAnswer::rejected || outcome.answer == PageAnswer::silent) {
      return std::unexpected(outcome.error);
    }
  }
  return {};
}

}  // namespace morvane::language
