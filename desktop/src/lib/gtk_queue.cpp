#include "desktop/src/lib/gtk_queue.h"

#include <glib.h>

namespace corvella_desktop::lib {

GtkQueue::~GtkQueue() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

void GtkQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, &GtkQueue::drain, this, nullptr);
  }
}

int GtkQueue::drain(void* self) {
  auto* q = static_cast<GtkQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q->mu_);
    batch.swap(q->queue_);
    q->scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace corvella_desktop::lib
