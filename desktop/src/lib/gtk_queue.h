// GuiQueue on the GLib main loop of the GUI thread: posted closures run in posting order from one
// idle source, so a command's channel messages, end markers and answer reach the page in the order
// they were made.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "desktop/src/lib/dispatcher.h"

namespace corvella_desktop::lib {

class GtkQueue : public GuiQueue {
 public:
  GtkQueue() = default;
  ~GtkQueue() override;
  void post(std::function<void()> fn) override;

 private:
  static int drain(void* self);
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace corvella_desktop::lib
