// A streamed answer of server-sent events that a test lets out chunk by chunk: the body is written
// with chunked transfer encoding, one `send` per chunk, so a test decides exactly what the client
// has received at each moment. The head can be held back too (`hold_head`), for a service that has
// not answered yet.
//
// The feed ends its body when `finish` is called or the feed is destroyed; make it after the
// ServiceDouble that serves it (so it goes first) and no connection thread outlives the test.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testing/double/double.h"

namespace corvella_testing {

class EventFeed {
 public:
  EventFeed();
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // A route handler answering `status` with a text/event-stream body fed from here. Every request
  // it serves reads the same chunks, so use it for one request at a time.
  Handler handler(int status = 200);

  // Keeps the head back until `release_head` (or `finish`).
  void hold_head();
  void release_head();
  // True once a request reached the handler (it may be waiting to send its head).
  bool wait_request(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // One chunk of the body, exactly these bytes.
  void send(std::string chunk);
  // Ends the body (the chunks sent before it still go out first).
  void finish();
  // Blocks until every chunk sent so far was written to the connection, or the client has gone.
  bool wait_written(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Event texts: a text piece as a chat completion delta, the end mark, an error event.
  static std::string piece(const std::string& text);
  static std::string done();
  static std::string error(const std::string& message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvella_testing
