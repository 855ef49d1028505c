#include "commands/editor_commands.hpp"

#include <memory>
#include <utility>

#include "base/app_config.hpp"
#include "platform/core/on_ui.hpp"

namespace morvane::editor {

void open_in_browser(host::HostState& state, Opened opened) {
  // The state lock covers the copy only, never the browser.
  auto origin = state.with_inner([](const host::Inner& inner) { return connected_origin(inner.connection); });
  if (!origin) origin = default_editor_origin(true, build_api_origin());
  auto url = editor_url(*origin, true);
  if (!url) return opened(std::unexpected(std::move(url.error())));
  // The browser's own error text means nothing to the user; the fixed message says what to do.
  state.shell().open_in_browser(*url, [opened = std::move(opened)](std::expected<void, std::string> outcome) {
    if (!outcome) return opened(std::unexpected(std::string(browser_unavailable_message)));
    opened({});
  });
}

void open_from_tray(host::HostState& state) {
  Shell& shell = state.shell();
  open_in_browser(state, [&shell](std::expected<void, std::string> outcome) {
    if (outcome) return;
    const std::string control(config::control_label);
    if (!shell.window_exists(control)) return;
    (void)shell.show_control(true);
    shell.evaluate_script(control, browser_open_error_script(outcome.error()), [](std::expected<void, std::string>) {});
  });
}

void route_editor_commands(commands::Bridge& bridge, host::HostState& state) {
  // Opening waits for the browser to start, so the call answers when the shell has its
  // outcome and holds no worker meanwhile.
  bridge.route_deferred("open_schedule_editor", [&state](const commands::Call&, commands::Reply reply) {
    auto shared = std::make_shared<commands::Reply>(std::move(reply));
    const bool queued = state.shell().post_to_ui([&state, shared] {
      open_in_browser(state, [shared](std::expected<void, std::string> outcome) {
        if (!outcome) return (*shared)(std::unexpected(std::move(outcome.error())));
        (*shared)(nullptr);
      });
    });
    if (!queued) (*shared)(std::unexpected(std::string(event_loop_gone_error)));
  });
}

}  // namespace morvane::editor
