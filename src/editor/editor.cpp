#include "editor/editor.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/app_config.hpp"
#include "connection/relay.hpp"
#include "platform/core/on_ui.hpp"

namespace morvane::editor {

std::string default_editor_origin(bool development_allowed, std::optional<std::string_view> api_origin) {
  if (development_allowed && api_origin != production_api_origin) return std::string(development_origin);
  return std::string(website_origin);
}

std::expected<std::string, std::string> editor_url(std::optional<std::string_view> origin, bool development_allowed) {
  const std::string_view chosen = origin ? *origin : development_allowed ? development_origin : website_origin;
  const bool accepted =
      chosen == website_origin ||
      (development_allowed && (chosen == development_origin || chosen == development_origin_by_address));
  if (!accepted) return std::unexpected(std::string(unsupported_website_message));
  return std::string(chosen) + std::string(editor_path);
}

std::optional<std::string> build_api_origin() {
  auto base = connection::relay_url();
  if (!base || !base->host) return std::nullopt;
  std::string origin = base->scheme + "://" + *base->host;
  if (base->port) origin += fmt::format(":{}", *base->port);
  return origin;
}

std::optional<std::string> connected_origin(const nlohmann::json& connection_record) {
  if (!connection_record.is_object()) return std::nullopt;
  const auto website = connection_record.find("connection");
  if (website == connection_record.end() || !website->is_object()) return std::nullopt;
  const auto origin = website->find("origin");
  if (origin == website->end() || !origin->is_string()) return std::nullopt;
  return origin->get<std::string>();
}

std::string browser_open_error_script(std::string_view error) {
  return fmt::format("window.dispatchEvent(new CustomEvent('{}',{{detail:{}}}));", browser_open_error_event,
                     nlohmann::json(error).dump());
}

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
