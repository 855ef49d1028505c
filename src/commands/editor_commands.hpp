#pragma once
// Opens the website's schedule editor in the user's default browser, from the tray's
// "edit" item and from the control page's button (`open_schedule_editor`).
#include <expected>
#include <functional>
#include <string>

#include "commands/bridge.hpp"
#include "editor/editor.hpp"
#include "host/host_state.hpp"

namespace morvane::editor {

using Opened = std::function<void(std::expected<void, std::string>)>;

// Main thread. Opens the editor of the connected (or default) website; `opened` runs once
// on the main thread with the outcome: the unsupported-website message at once, the
// browser message when the browser does not open.
void open_in_browser(host::HostState& state, Opened opened);

// Main thread, for the tray item: a failure brings the control window forward and is
// handed to its page as the browser-open-error event.
void open_from_tray(host::HostState& state);

// Routes `open_schedule_editor`: null once the browser opened, or the message.
void route_editor_commands(commands::Bridge& bridge, host::HostState& state);

}  // namespace morvane::editor
