#pragma once
// The host's record of one live wallpaper window and the health rules that decide when
// it may be shown and when it must be re-created.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "model/display.hpp"
#include "model/report.hpp"

namespace morvane::host {

// Pages report every two seconds; both limits are strict ("more than").
inline constexpr std::chrono::seconds heartbeat_timeout{10};
inline constexpr std::chrono::seconds load_timeout{20};

inline constexpr std::string_view heartbeat_timeout_message = "渲染心跳超时，正在重新加载";
inline constexpr std::string_view load_timeout_message = "海报加载超时，正在重新加载";
inline constexpr std::string_view overflow_message = "当前尺寸无法完整容纳海报";
inline constexpr std::string_view attachment_lost_message = "桌面附着失效，正在重新加载";
inline constexpr std::string_view page_ended_message = "海报页面意外退出，正在重新加载";
inline constexpr std::string_view window_gone_message = "桌面海报窗口不可用。";
inline constexpr std::string_view unregistered_window_message = "Unregistered wallpaper window";

struct Entry {
  DisplayInfo display;  // the display the window was last attached to
  std::string label;
  std::optional<SceneReport> report;
  std::optional<std::string> error;
  Clock::Instant created_at{};  // creation or last re-attachment
  std::optional<Clock::Instant> last_report_at;
  // Both limits count from here at the earliest: the end of the session's last quiet spell
  // (sleep, lock, displays off), or the far future during one.
  Clock::Instant health_from{};

  // Why this window is not showing a clean poster at `now`, if it is not.
  std::optional<std::string> render_error(Clock::Instant now) const;
  // The heartbeat or load timeout has run out: destroy and re-create.
  bool expired(Clock::Instant now) const;
  // The page has cleanly drawn `generation` at the size of `display`.
  bool ready(Clock::Instant now, std::uint64_t generation) const;

  // The window starts over as if new, for a new generation or a re-attachment; the page
  // itself is not reloaded.
  void restart(Clock::Instant now);
};

}  // namespace morvane::host
