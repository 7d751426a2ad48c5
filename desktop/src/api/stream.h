// A request whose reply is taken as it arrives: the head, then each piece of the body in the order
// it came, then the end or a failure. Used for answers streamed as server-sent events.
//
// One Stream belongs to one task; it does its network work inside `next`, so nothing happens while
// no one asks for the next event. Destroying it abandons the exchange at once: nothing more is sent
// or read and the connection is closed.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/api/client.h"

namespace corvella_desktop::api {

class Stream {
 public:
  enum class Kind {
    head,    // the reply's status line and headers are in: `status`
    data,    // one piece of the body: `bytes`
    end,     // the body is complete
    failed,  // the exchange failed: no reply, the connection broke, or the time limit struck
  };
  struct Event {
    Kind kind;
    long status = 0;
    std::string bytes;
  };

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next event, waiting at most `wait` for one; none when nothing came in that time. After
  // `end` or `failed` there are no more events.
  std::optional<Event> next(std::chrono::milliseconds wait);

 private:
  friend class Client;
  Stream() = default;
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  void* multi_ = nullptr;
  void* easy_ = nullptr;
  void* headers_ = nullptr;
  std::string authorization_;
  std::string body_;  // the request body, which libcurl reads while sending
  long status_ = 0;
  bool head_seen_ = false;
  bool finished_ = false;
  std::deque<Event> events_;
};

}  // namespace corvella_desktop::api
