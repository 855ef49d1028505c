#include "platform/gtk/x11_property.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <memory>

namespace morvane::gtk {
namespace {

struct Read {
  std::unique_ptr<unsigned char, XFreeDeleter> data;
  int format = 0;
  unsigned long count = 0;
};

std::optional<Read> read(Display* display, Window window, Atom property, Atom type, long most) {
  Atom actual = None;
  Read found;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &actual, &found.format, &found.count,
                         &remaining, &data) != Success) {
    return std::nullopt;
  }
  found.data.reset(data);
  if (!found.data || actual != type) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::vector<unsigned long>> read_x11_longs(Display* display, Window window, Atom property, Atom type,
                                                         long most) {
  auto found = read(display, window, property, type, most);
  if (!found || found->format != 32) return std::nullopt;
  const auto* items = reinterpret_cast<const unsigned long*>(found->data.get());
  return std::vector<unsigned long>(items, items + found->count);
}

std::optional<unsigned long> read_x11_long(Display* display, Window window, Atom property, Atom type) {
  auto items = read_x11_longs(display, window, property, type, 1);
  if (!items || items->size() != 1) return std::nullopt;
  return items->front();
}

std::optional<std::string> read_x11_text(Display* display, Window window, Atom property, Atom type) {
  auto found = read(display, window, property, type, 1024);
  if (!found || found->format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(found->data.get()), found->count);
}

bool has_window_type(Display* display, Window window, Atom window_type) {
  const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const auto types = read_x11_longs(display, window, property, XA_ATOM, 16);
  return types && std::ranges::find(*types, window_type) != types->end();
}

}  // namespace morvane::gtk
