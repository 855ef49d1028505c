#pragma once
// One labelled window with its web view, as the GTK shell keeps it: the control window or
// a wallpaper window. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace morvane::gtk {

class GtkShell;
class PosterPlacement;

struct PageWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool revealed = false;  // wallpaper windows: kept out of sight until revealed
  bool granting_activity = false;  // the focus-in that only the web view may see is on its way
  bool told_seen = true;  // what the page was last told; a page told nothing counts itself seen
  bool page_ended = false;  // its web process ended; a wallpaper is then replaced, never reloaded
  // Until the page's first load commits, a script evaluated in the view runs in the empty
  // document the load replaces, and is lost with it; such scripts wait here, in order.
  bool committed = false;
  std::vector<std::string> held_scripts;
  bool closed = false;  // the compositor or a window manager closed it; replaced, never reopened
  GdkRectangle frame{};  // wallpapers: the display's frame at the last attachment
  PosterPlacement* placement = nullptr;  // wallpapers: the placement that made it a poster
};

// The window's native window lets every pointer event through to what lies below.
void ignore_pointer(GtkWindow* window);

// Drops the window's own focus changes before its view sees them. Connect before the view
// joins the window, so the gate runs ahead of the view's own focus tracking.
void connect_focus_gate(PageWindow& record);

// WebKit keeps the drawn page of a view whose window is inactive only about ten seconds,
// so every later change of the poster would repaint the whole display. A wallpaper never
// takes keyboard focus; instead its view alone is told once that its window became active,
// and real focus changes of the window are dropped (`connect_focus_gate`) so that nothing
// takes that back. The window itself stays inactive: GTK's own focus handling never sees
// either event.
void grant_activity(PageWindow& record);

}  // namespace morvane::gtk
