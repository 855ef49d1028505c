#pragma once
// The host's side of the interface language: it keeps the user's choice, relabels the
// tray menu and tells every open page when the language in force changes. The tray and
// the windows belong to the main thread; the app hands in what touches them.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/preference.hpp"
#include "platform/core/shell.hpp"

namespace morvane::language {

struct TrayLabel {
  std::string_view id;
  std::string_view label;
};

// The four tray items in menu order ("edit", "control", "pause", "quit"), labelled in
// English for "en" and in Chinese for anything else.
std::array<TrayLabel, 4> tray_labels(std::string_view locale);

// One statement that dispatches "morvane:locale" with the locale as detail on the page's window.
std::string locale_announcement_script(std::string_view locale);

// What the language needs from the app. Both run on the main thread.
struct LanguageEffects {
  // Sets the labels of the tray items named in the map.
  std::function<void(const std::map<std::string, std::string>& labels)> relabel_tray;
  // The labels of every window of the program: the control window and each wallpaper window.
  std::function<std::vector<std::string>()> window_labels;
};

class Language {
 public:
  // An empty `data_directory` means the application data directory is unknown.
  Language(Shell& shell, std::filesystem::path data_directory, LanguageEffects effects);
  Language(const Language&) = delete;
  Language& operator=(const Language&) = delete;

  // The saved locale, or nothing when the user never chose one. Any thread.
  std::expected<std::optional<std::string>, std::string> read_saved() const;

  // Decides the locale in force, relabels the tray and announces the locale to every
  // page; returns the locale in force. With `persist` the locale is saved first;
  // without, a saved choice wins over `locale` and nothing is written. Worker threads
  // only: the tray and the pages are reached through the main thread. Every page is told
  // at once and its answer awaited for at most one page limit; the first page (in order)
  // that refused or stayed silent makes the call fail with why.
  std::expected<std::string, std::string> apply(std::string_view locale, bool persist);

  // Start-up, on the main thread: applies the saved choice, if any, without writing it.
  // The pages are told without waiting for their answers. Returns the locale applied.
  std::expected<std::optional<std::string>, std::string> apply_saved_at_start();

 private:
  enum class Thread { worker, main };
  std::expected<std::string, std::string> apply_from(Thread thread, std::string_view locale, bool persist);
  std::expected<void, std::string> relabel(Thread thread, std::string_view locale);
  std::expected<void, std::string> announce(Thread thread, std::string_view locale);

  Shell& shell_;
  const std::filesystem::path data_directory_;
  const LanguageEffects effects_;

  // Serialises applications so that the tray, the file and the last announcement agree.
  // A holder that left by an exception breaks it for the rest of the run.
  std::mutex relabel_mutex_;
  bool relabel_lock_broken_ = false;  // guarded by relabel_mutex_
};

}  // namespace morvane::language
