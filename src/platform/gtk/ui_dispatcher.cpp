/*
 * Collects tasks in a queue under a mutex and runs them in batches from a single GLib idle source,
 * which post() adds only when none is pending.
 */
#include "platform/gtk/ui_dispatcher.hpp"

#include <glib.h>

namespace morvane::gtk {

UiDispatcher::~UiDispatcher() { close(); }

bool UiDispatcher::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  queue_.push_back(std::move(task));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &UiDispatcher::drain, this, nullptr);
  return true;
}

void UiDispatcher::close() {
  // Declared before the lock, so the dropped tasks are destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  open_ = false;
  dropped.swap(queue_);
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
}

bool UiDispatcher::on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

int UiDispatcher::drain(void* data) {
  auto* self = static_cast<UiDispatcher*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->queue_);
    self->source_ = 0;
  }
  // Runs unlocked, so a task may post again; that schedules a new source.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace morvane::gtk
