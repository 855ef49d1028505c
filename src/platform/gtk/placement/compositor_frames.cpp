#include "platform/gtk/placement/compositor_frames.hpp"

#include <gdk/gdkx.h>

#include <chrono>
#include <cstdint>

namespace morvane::gtk {
namespace {

constexpr const char* state_key = "morvane-compositor-frames";

// How long a revealed poster may stay undrawn before it is mapped anew, and how often: a
// compositor that never draws it after that is left alone, and the poster is not presented.
constexpr std::chrono::seconds undrawn_grace{4};
constexpr int remaps_at_most = 3;

struct FrameWatch {
  GtkWindow* window = nullptr;
  std::int64_t first_frame = 0;  // the first frame painted after the reveal
  bool drawn = false;
  int remaps = 0;
  unsigned check_source = 0;
};

bool answers_frames(GtkWindow* window) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  return screen && GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN"));
}

// Whether a frame painted since `watch.first_frame` has been answered by the compositor:
// GDK marks a frame's timings complete when the compositor's answer for it arrives.
bool answered_since_start(FrameWatch& watch) {
  if (watch.drawn) return true;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(watch.window));
  if (!clock) return false;
  const std::int64_t newest = gdk_frame_clock_get_frame_counter(clock);
  std::int64_t oldest = gdk_frame_clock_get_history_start(clock);
  if (oldest < watch.first_frame) oldest = watch.first_frame;
  for (std::int64_t frame = oldest; frame <= newest; ++frame) {
    GdkFrameTimings* timings = gdk_frame_clock_get_timings(clock, frame);
    if (timings && gdk_frame_timings_get_complete(timings)) {
      watch.drawn = true;
      return true;
    }
  }
  return false;
}

void start_from_next_frame(FrameWatch& watch) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(watch.window));
  watch.first_frame = clock ? gdk_frame_clock_get_frame_counter(clock) + 1 : 0;
  // Something must be painted for the compositor to answer.
  gtk_widget_queue_draw(GTK_WIDGET(watch.window));
}

gboolean check_drawn(gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  if (answered_since_start(*watch) || watch->remaps >= remaps_at_most) {
    watch->check_source = 0;
    return G_SOURCE_REMOVE;
  }
  ++watch->remaps;
  GtkWidget* widget = GTK_WIDGET(watch->window);
  gtk_widget_hide(widget);
  gtk_widget_show(widget);
  start_from_next_frame(*watch);
  return G_SOURCE_CONTINUE;
}

void stop_checking(GtkWidget*, gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  if (watch->check_source != 0) g_source_remove(watch->check_source);
  watch->check_source = 0;
}

void drop_watch(gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  if (watch->check_source != 0) g_source_remove(watch->check_source);
  delete watch;
}

FrameWatch* watch_of(GtkWindow* window) {
  return static_cast<FrameWatch*>(g_object_get_data(G_OBJECT(window), state_key));
}

}  // namespace

void watch_compositor_frames(GtkWindow* window) {
  if (watch_of(window) || !answers_frames(window)) return;
  auto* watch = new FrameWatch{.window = window};
  g_object_set_data_full(G_OBJECT(window), state_key, watch, &drop_watch);
  g_signal_connect(window, "destroy", G_CALLBACK(&stop_checking), watch);
  start_from_next_frame(*watch);
  watch->check_source =
      g_timeout_add_seconds(static_cast<guint>(undrawn_grace.count()), &check_drawn, watch);
}

bool compositor_drew(GtkWindow* window) {
  if (!answers_frames(window)) return true;
  FrameWatch* watch = watch_of(window);
  return watch && answered_since_start(*watch);
}

}  // namespace morvane::gtk
