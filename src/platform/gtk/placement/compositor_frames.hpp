#pragma once
// Whether the compositing manager has drawn an X11 poster since it was revealed. A window
// can be mapped, viewable and unshaped and still not be on the screen: under GNOME on
// Wayland a poster mapped on a monitor that XWayland has just got back stayed black until a
// workspace switch, because mutter never drew it, and so never answered the window's frame
// (_NET_WM_FRAME_DRAWN), which also stops GDK from drawing it again. Where the window manager
// answers frames, a poster counts as presented only once a frame painted after its reveal has
// been answered; a poster still unanswered a while after its reveal is mapped anew, which
// gives the compositor a fresh window to draw. Where it does not answer frames (no
// compositing manager), nothing more than the window's own state can be known.
// Main thread only.
#include <gtk/gtk.h>

namespace morvane::gtk {

// Starts watching at the poster's reveal; later calls while it is watched change nothing.
void watch_compositor_frames(GtkWindow* window);

// True once the compositor answered a frame painted after the reveal, or when this display's
// window manager answers no frames at all.
bool compositor_drew(GtkWindow* window);

}  // namespace morvane::gtk
