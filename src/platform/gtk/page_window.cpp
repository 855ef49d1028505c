/*
 * Shields a window's web view from real focus changes and lets one synthetic focus-in through. The
 * gate stops events unless `granting_activity` is set, and grant_activity sets it only around its
 * own emission, which has finished when the call returns. That call needs a realized window:
 * without a native one it does nothing.
 */
#include "platform/gtk/page_window.hpp"

namespace morvane::gtk {
namespace {

gboolean gate_focus_change(GtkWidget*, GdkEventFocus*, gpointer window) {
  return static_cast<PageWindow*>(window)->granting_activity ? FALSE : TRUE;
}

gboolean stop_focus_change(GtkWidget*, GdkEventFocus*, gpointer) { return TRUE; }

}  // namespace

void ignore_pointer(GtkWindow* window) {
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    // The region must be an empty one: a null region would remove the input shape and let the
    // window take events again.
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(native, none, 0, 0);
    cairo_region_destroy(none);
  }
}

void connect_focus_gate(PageWindow& record) {
  g_signal_connect(record.window, "focus-in-event", G_CALLBACK(&gate_focus_change), &record);
  g_signal_connect(record.window, "focus-out-event", G_CALLBACK(&gate_focus_change), &record);
}

void grant_activity(PageWindow& record) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record.window));
  if (!native) return;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  // Freeing the event drops a reference to its window, so the event needs one of its own.
  event->focus_change.window = GDK_WINDOW(g_object_ref(native));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  // Handlers run in the order they were connected: the gate, then the view's tracking, then
  // this stop, which keeps the event from GtkWindow's own handler.
  const gulong stop = g_signal_connect(record.window, "focus-in-event", G_CALLBACK(&stop_focus_change), nullptr);
  record.granting_activity = true;
  gboolean handled = FALSE;
  g_signal_emit_by_name(record.window, "focus-in-event", &event->focus_change, &handled);
  record.granting_activity = false;
  g_signal_handler_disconnect(record.window, stop);
  gdk_event_free(event);
}

}  // namespace morvane::gtk
