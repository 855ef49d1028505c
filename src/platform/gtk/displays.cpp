/*
 * Lists the session's monitors with the identity, name, frame and scale of each. `list_monitors`
 * picks the source: RandR on X11 with GDK's list as the fallback, and GDK together with
 * `WaylandOutputs` on Wayland. The X11 paths gather `OutputFacts`, turn them into a `DisplayInfo`
 * through `describe`, and then let `name_renamed_outputs` replace identities that would not last.
 * Nothing is cached, so `find_monitor` takes a fresh listing on every call.
 */
#include "platform/gtk/displays.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "model/display_identity.hpp"
#include "platform/gtk/wayland_outputs.hpp"

namespace morvane::gtk {
namespace {

// What is known of one output. An empty `edid` and sizes of 0 stand when the server gave no
// answer.
struct OutputFacts {
  std::vector<std::uint8_t> edid;
  std::string connector;
  std::uint64_t width_mm = 0;
  std::uint64_t height_mm = 0;
};

using ScreenResources = std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)>;

// Asks the server twice, for the output's description and for its EDID property. Either may fail
// without the other: `resources` may be null, and the result still has a connector text.
OutputFacts output_facts(GdkDisplay* display, XRRScreenResources* resources, RROutput output) {
  OutputFacts facts;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  if (resources) {
    // The output can vanish between the listing and this request. Without the trap the resulting X
    // error would reach GDK's handler, which ends the process.
    gdk_x11_display_error_trap_push(display);
    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(XRRGetOutputInfo(xdisplay, resources, output),
                                                                      &XRRFreeOutputInfo);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (info) {
      facts.connector.assign(info->name, static_cast<std::size_t>(info->nameLen));
      facts.width_mm = info->mm_width;
      facts.height_mm = info->mm_height;
    }
  }
  // The output's number stands in for a missing name, so that `describe` has a text to build an
  // identity and a name from.
  if (facts.connector.empty()) facts.connector = std::to_string(output);

  // With True the atom is looked up but not created; None means that no client or driver has ever
  // named such a property, so there is nothing to read.
  const Atom edid_atom = XInternAtom(xdisplay, "EDID", True);
  if (edid_atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    // The length counts 32-bit units: 256 of them allow 1024 bytes, which is eight EDID blocks of
    // 128.
    const int status = XRRGetOutputProperty(xdisplay, output, edid_atom, 0, 256, False, False, AnyPropertyType,
                                            &type, &format, &items, &remaining, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    // Only a list of 8-bit integers is taken as an EDID. Data of another type is ignored here but
    // still has to be freed below.
    if (status == Success && data && type == XA_INTEGER && format == 8 && items > 0) facts.edid.assign(data, data + items);
    if (data) XFree(data);
  }
  return facts;
}

// The name comes from the EDID when it holds one, otherwise from the manufacturer and connector,
// or the connector alone when `manufacturer` is empty.
DisplayInfo describe(const OutputFacts& facts, std::string_view manufacturer, const GdkRectangle& frame, int scale,
                     bool primary) {
  DisplayInfo info;
  info.id = display_identity(facts.edid, facts.connector);  // outputs renamed on return: see name_renamed_outputs
  if (auto name = edid_monitor_name(facts.edid)) {
    info.name = *name;
  } else {
    info.name = valid_utf8(manufacturer.empty() ? facts.connector : std::string(manufacturer) + " " + facts.connector);
  }
  info.x = frame.x;
  info.y = frame.y;
  info.width = frame.width;
  info.height = frame.height;
  info.scale_factor = scale;
  info.primary = primary;
  return info;
}

// Outputs that the server renames each time they come back (XWayland) are named after the
// monitor and its place instead, all of one listing together so that twins stay apart.
void name_renamed_outputs(std::vector<Monitor>& list, const std::vector<OutputFacts>& facts) {
  // `list` and `facts` must run in parallel. `renamed` remembers where each described output sits:
  // if entries 0 and 2 of three are renamed, the second identity goes back to `list[2]`.
  std::vector<std::size_t> renamed;
  std::vector<RenamedOutputFacts> described;
  for (std::size_t index = 0; index < list.size(); ++index) {
    if (!renamed_on_return(facts[index].connector)) continue;
    renamed.push_back(index);
    described.push_back({facts[index].edid, facts[index].width_mm, facts[index].height_mm, list[index].frame.x,
                         list[index].frame.y});
  }
  const auto identities = renamed_output_identities(described);
  for (std::size_t at = 0; at < renamed.size(); ++at) list[renamed[at]].info.id = identities[at];
}

// The X server's active monitors, asked afresh. GDK's own list follows the server's
// change notifications, which a monitor switched on by a bare RandR client (xrandr without
// a desktop environment) does not produce until someone asks for the active monitors;
// asking here is that, and the answer already holds the new layout. Nothing when the
// server has no RandR 1.5.
std::optional<std::vector<Monitor>> active_randr_monitors(GdkDisplay* display) {
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // RandR 1.4 is turned away, 1.5 and 2.0 pass.
  if (!XRRQueryExtension(xdisplay, &event_base, &error_base) || !XRRQueryVersion(xdisplay, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return std::nullopt;
  }
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  const Window xroot = GDK_WINDOW_XID(root);
  // Logical pixels, as GDK gives them: the server's device pixels over the window scale.
  const int scale = std::max(1, gdk_window_get_scale_factor(root));

  int count = 0;
  gdk_x11_display_error_trap_push(display);
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(XRRGetMonitors(xdisplay, xroot, True, &count),
                                                                       &XRRFreeMonitors);
  ScreenResources resources(XRRGetScreenResourcesCurrent(xdisplay, xroot), &XRRFreeScreenResources);
  // Popping the trap waits for the server, so an error from either request counts here. The
  // nullopt sends `list_monitors` to GDK's list, whereas a successful answer with no monitors
  // gives an empty list and no fallback.
  if (gdk_x11_display_error_trap_pop(display) != 0 || !monitors) return std::nullopt;

  std::vector<Monitor> list;
  std::vector<OutputFacts> facts;
  for (int index = 0; index < count; ++index) {
    const XRRMonitorInfo& monitor = monitors.get()[index];
    // Skipped before either vector grows, which keeps `list` and `facts` in step for
    // `name_renamed_outputs`.
    if (monitor.noutput < 1 || !monitor.outputs) continue;
    // At scale 2 a monitor at x 3840 that is 2560 wide gets x 1920 and width 1280; the division
    // drops any remainder.
    const GdkRectangle frame{monitor.x / scale, monitor.y / scale, monitor.width / scale, monitor.height / scale};
    // The first output names the monitor, as in GDK.
    facts.push_back(output_facts(display, resources.get(), monitor.outputs[0]));
    list.push_back({describe(facts.back(), {}, frame, scale, monitor.primary != 0), frame, nullptr,
                    facts.back().connector});
  }
  name_renamed_outputs(list, facts);
  return list;
}

// GDK's list, where RandR 1.5 cannot be asked.
std::vector<Monitor> gdk_monitors(GdkDisplay* display) {
  std::vector<Monitor> list;
  const bool x11 = GDK_IS_X11_DISPLAY(display);
  // Stays null off X11, where RandR is not asked.
  ScreenResources resources(nullptr, &XRRFreeScreenResources);
  if (x11) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    resources.reset(XRRGetScreenResourcesCurrent(gdk_x11_display_get_xdisplay(display), GDK_WINDOW_XID(root)));
  }
  std::vector<OutputFacts> all_facts;
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (!monitor) continue;
    GdkRectangle frame{};
    gdk_monitor_get_geometry(monitor, &frame);
    OutputFacts facts;
    if (x11 && GDK_IS_X11_MONITOR(monitor)) {
      facts = output_facts(display, resources.get(), gdk_x11_monitor_get_output(monitor));
    } else {
      const char* model = gdk_monitor_get_model(monitor);
      // Without an X11 output there is no EDID, so the model text alone feeds both identity and
      // name.
      facts.connector = model ? model : "unknown";
    }
    const char* maker = gdk_monitor_get_manufacturer(monitor);
    list.push_back({describe(facts, maker ? maker : "", frame, gdk_monitor_get_scale_factor(monitor),
                             gdk_monitor_is_primary(monitor) != 0),
                    frame, nullptr, facts.connector});
    // Moved only after the entry above has copied what it needs from `facts`.
    all_facts.push_back(std::move(facts));
  }
  if (x11) name_renamed_outputs(list, all_facts);
  return list;
}

// A Wayland compositor's outputs as GDK lists them (it follows the compositor's events),
// named and placed through xdg-output.
std::vector<Monitor> wayland_monitors(GdkDisplay* display, WaylandOutputs& outputs) {
  std::vector<Monitor> list;
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (!monitor) continue;
    GdkRectangle frame{};
    gdk_monitor_get_geometry(monitor, &frame);
    const auto names = outputs.names(monitor);
    // The xdg-output area replaces GDK's geometry before anything below reads `frame`, including
    // the fallback for a missing connector name.
    if (names.area) frame = *names.area;
    const char* make = gdk_monitor_get_manufacturer(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    WaylandOutputFacts facts{names.connector, make ? make : "", model ? model : "", ""};
    // Without a connector name the place on the desktop is the steadiest thing left.
    if (facts.connector.empty()) facts.connector = fmt::format("{},{}", frame.x, frame.y);
    DisplayInfo info;
    info.id = wayland_display_identity(facts);
    std::string made_by = facts.make;
    // The space is added only between two texts, so a model without a make does not start with a
    // blank.
    if (!facts.model.empty()) made_by += (made_by.empty() ? "" : " ") + facts.model;
    info.name = valid_utf8(!names.description.empty() ? names.description
                           : !made_by.empty()          ? made_by
                                                       : facts.connector);
    info.x = frame.x;
    info.y = frame.y;
    info.width = frame.width;
    info.height = frame.height;
    info.scale_factor = gdk_monitor_get_scale_factor(monitor);
    info.primary = gdk_monitor_is_primary(monitor) != 0;
    list.push_back({std::move(info), frame, monitor, facts.connector});
  }
  return list;
}

}  // namespace

// Returns an empty list when no display is open. On Wayland, pass the same kind of `outputs` each
// time: with null the identities are built by `describe` instead of `wayland_display_identity`,
// and a stored one may no longer match.
std::vector<Monitor> list_monitors(WaylandOutputs* outputs) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  std::vector<Monitor> monitors;
  if (GDK_IS_X11_DISPLAY(display)) {
    if (auto active = active_randr_monitors(display)) monitors = std::move(*active);
    else monitors = gdk_monitors(display);
  } else if (GDK_IS_WAYLAND_DISPLAY(display) && outputs) {
    monitors = wayland_monitors(display, *outputs);
  } else {
    monitors = gdk_monitors(display);
  }
  // A display without a primary output still has a main display: the first one.
  if (!monitors.empty() && std::ranges::none_of(monitors, [](const Monitor& m) { return m.info.primary; })) {
    monitors.front().info.primary = true;
  }
  return monitors;
}

// The first match wins, and nullopt means that no monitor with this identity is in the current
// listing. The listing is a temporary of this call, so the match can be moved out of it.
std::optional<Monitor> find_monitor(std::string_view identity, WaylandOutputs* outputs) {
  for (auto& monitor : list_monitors(outputs)) {
    if (monitor.info.id == identity) return std::move(monitor);
  }
  return std::nullopt;
}

}  // namespace morvane::gtk
