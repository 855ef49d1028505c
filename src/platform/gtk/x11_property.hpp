#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane::gtk {

// Frees what Xlib handed out (property data, XQueryTree's children, hints' strings).
struct XFreeDeleter {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};

// X window properties read whole, the Xlib buffer freed on every path. Format-32 items come
// back from Xlib as longs whatever their type (windows, atoms, pixmaps, cardinals).

// The items of a format-32 property of `type`, at most `most`; nothing when the window has no
// such property (or is gone: the caller traps X errors where a window may vanish).
std::optional<std::vector<unsigned long>> read_x11_longs(Display* display, Window window, Atom property, Atom type,
                                                         long most = 4096);

// The one item of a format-32 property of `type`; nothing unless it holds exactly one.
std::optional<unsigned long> read_x11_long(Display* display, Window window, Atom property, Atom type);

// A format-8 property of `type` as bytes (a UTF8_STRING or STRING).
std::optional<std::string> read_x11_text(Display* display, Window window, Atom property, Atom type);

// Whether `window`'s _NET_WM_WINDOW_TYPE names `window_type`.
bool has_window_type(Display* display, Window window, Atom window_type);

}  // namespace morvane::gtk
