// The command dispatcher: the one handler of the page's command calls.
//
// A call names a command and carries one argument record. The name must match a command of the
// table exactly; its arguments are read before any body runs; then the five inline commands run to
// their end at once on the GUI thread and every other call runs in a task of its own on the
// TaskPool. Answers and channel messages are carried back to the GUI thread through a GuiQueue, in
// the order they were made: a command's channel messages, then its channels' end markers, then its
// answer.
//
// Bodies are plugged in by name (register_body) as their modules land; a command of the table whose
// body is not there yet is refused with a plain text saying so.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/commands.h"
#include "desktop/src/lib/task_pool.h"

namespace corvella_desktop::lib {

// Runs closures on the GUI thread, one after another in the order they were posted. Any thread may
// post.
class GuiQueue {
 public:
  virtual ~GuiQueue() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Where channel traffic goes: the bridge hands it to the page. Called on the GUI thread only.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void message(uint64_t channel, uint64_t index, const std::string& json_text) = 0;
  virtual void end(uint64_t channel, uint64_t count) = 0;
};

// A JSON value as written text, so that records keep the key order their writers chose. Made from a
// nlohmann value (written compactly) or taken as already written (`raw`, which must be valid JSON).
struct JsonText {
  std::string text;
  JsonText() : text("null") {}
  JsonText(const nlohmann::json& value);          // NOLINT: implicit on purpose
  JsonText(const nlohmann::ordered_json& value);  // NOLINT
  static JsonText raw(std::string written) {
    JsonText t;
    t.text = std::move(written);
    return t;
  }
  friend bool operator==(const JsonText&, const JsonText&) = default;
  friend void PrintTo(const JsonText& t, std::ostream* os) { *os << t.text; }
};

// What a body answers: the JSON answer, or the error value the promise is rejected with (the
// CommandError record, or a JSON text for the plain-text refusals).
using Outcome = std::expected<JsonText, JsonText>;

// The command's side of a page channel. Messages are numbered from 0 in the order of send().
class Channel {
 public:
  Channel(uint64_t id, GuiQueue& gui, ChannelSink* sink) : id_(id), gui_(gui), sink_(sink) {}
  // Sends one message. Safe from any thread; gives false once the channel is closed.
  bool send(const nlohmann::json& message);
  // Sends the end marker with the number of messages sent, once. The dispatcher closes every
  // channel of a call when its body ends.
  void close();
  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
  GuiQueue& gui_;
  ChannelSink* sink_;
  std::mutex mu_;
  uint64_t sent_ = 0;
  bool closed_ = false;
};

// One command call as a body sees it: the arguments read by the table's types.
class Call {
 public:
  Call(std::string_view command, nlohmann::json args) : command_(command), args_(std::move(args)) {}
  std::string_view command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  const nlohmann::json& value(std::string_view name) const { return args_.at(std::string(name)); }
  const std::string& text(std::string_view name) const { return value(name).get_ref<const std::string&>(); }
  bool boolean(std::string_view name) const { return value(name).get<bool>(); }
  uint64_t number(std::string_view name) const { return value(name).get<uint64_t>(); }
  // The channel passed as the argument `name` (an argument of type channel).
  Channel& channel(std::string_view name) const { return *channels_.at(std::string(name)); }

 private:
  friend class Dispatcher;
  std::string_view command_;
  nlohmann::json args_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
};

using Body = std::function<Outcome(Call&)>;

class Dispatcher {
 public:
  Dispatcher(TaskPool& pool, GuiQueue& gui) : pool_(pool), gui_(gui) {}

  // Plugs in the body of the command `name`; gives false for a name outside the table.
  bool register_body(std::string_view name, Body body);
  bool has_body(std::string_view name) const;

  using Reply = std::function<void(Outcome)>;
  // Handles one call; GUI thread only. `reply` runs exactly once, on the GUI thread: before dispatch
  // returns for refusals and inline commands, after the task's end otherwise. `sink` receives the
  // call's channel traffic and must outlive every task.
  void dispatch(std::string_view name, const nlohmann::json& record, ChannelSink* sink, Reply reply);

 private:
  TaskPool& pool_;
  GuiQueue& gui_;
  mutable std::mutex mu_;
  std::map<std::string, Body, std::less<>> bodies_;
};

// The text that refuses a command of the table whose body has not landed yet.
[[nodiscard]] std::string not_available_text(std::string_view name);

}  // namespace corvella_desktop::lib
