// Channel traffic on its way to the page: each message and end marker becomes a call of
// window.__corvella.deliver(id, index, message) or window.__corvella.end(id, count) in a script the
// page runs.
//
// At most one script is out at a time: what is pushed while the page still runs the last script
// waits and goes out in the next one, all of it, in the order it was pushed. A fast stream thus costs
// the page one script per turn of its own loop instead of one per message, and the messages reach
// the channels exactly as they were sent. flush() sends what waits at once (before a command's
// answer, which must come after its messages).
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvella_desktop::lib {

class PagePush {
 public:
  // Hands `script` to the page; `done` runs on the GUI thread once the page has run it or could not.
  using Runner = std::function<void(const std::string& script, std::function<void()> done)>;

  explicit PagePush(Runner run) : run_(std::move(run)) {}
  PagePush(const PagePush&) = delete;
  PagePush& operator=(const PagePush&) = delete;

  void message(uint64_t channel, uint64_t index, const std::string& json_text);
  void end(uint64_t channel, uint64_t count);
  // Sends whatever waits now, even while a script is still out.
  void flush();
  // The page went away (its process ended, or it is loaded again): no script is out any more.
  void reset();

 private:
  void add(const std::string& call);
  void done(uint64_t generation);

  Runner run_;
  std::string waiting_;  // the calls not yet sent, each one statement
  int out_ = 0;          // scripts handed to the page and not yet run
  uint64_t generation_ = 0;
  std::shared_ptr<PagePush*> self_ = std::make_shared<PagePush*>(this);
};

}  // namespace corvella_desktop::lib
