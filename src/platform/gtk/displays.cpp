#include "platform/gtk/displays.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <memory>
#include <vector>

#include "model/display_identity.hpp"

namespace morvane::gtk {
namespace {

struct OutputFacts {
  std::vector<std::uint8_t> edid;
  std::string connector;
};

OutputFacts output_facts(GdkDisplay* display, GdkMonitor* monitor) {
  OutputFacts facts;
  if (!GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_MONITOR(monitor)) {
    const char* model = gdk_monitor_get_model(monitor);
    facts.connector = model ? model : "unknown";
    return facts;
  }
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const RROutput output = gdk_x11_monitor_get_output(monitor);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(xdisplay, GDK_WINDOW_XID(root)), &XRRFreeScreenResources);
  if (resources) {
    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
        XRRGetOutputInfo(xdisplay, resources.get(), output), &XRRFreeOutputInfo);
    if (info) facts.connector.assign(info->name, static_cast<std::size_t>(info->nameLen));
  }
  if (facts.connector.empty()) facts.connector = std::to_string(output);

  const Atom edid_atom = XInternAtom(xdisplay, "EDID", True);
  if (edid_atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int status = XRRGetOutputProperty(xdisplay, output, edid_atom, 0, 256, False, False, AnyPropertyType,
                                            &type, &format, &items, &remaining, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (status == Success && data && type == XA_INTEGER && format == 8 && items > 0) facts.edid.assign(data, data + items);
    if (data) XFree(data);
  }
  return facts;
}

}  // namespace

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> monitors;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (!monitor) continue;
    GdkRectangle frame{};
    gdk_monitor_get_geometry(monitor, &frame);
    const auto facts = output_facts(display, monitor);
    DisplayInfo info;
    info.id = display_identity(facts.edid, facts.connector);
    if (auto name = edid_monitor_name(facts.edid)) {
      info.name = *name;
    } else {
      const char* maker = gdk_monitor_get_manufacturer(monitor);
      info.name = valid_utf8(maker && *maker ? std::string(maker) + " " + facts.connector : facts.connector);
    }
    info.x = frame.x;
    info.y = frame.y;
    info.width = frame.width;
    info.height = frame.height;
    info.scale_factor = gdk_monitor_get_scale_factor(monitor);
    info.primary = gdk_monitor_is_primary(monitor) != 0;
    monitors.push_back({std::move(info), monitor});
  }
  // A display without a primary output still has a main display: the first one.
  if (!monitors.empty() && std::ranges::none_of(monitors, [](const Monitor& m) { return m.info.primary; })) {
    monitors.front().info.primary = true;
  }
  return monitors;
}

}  // namespace morvane::gtk
