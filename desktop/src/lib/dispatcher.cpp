#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/panic.h"
#include "desktop/src/lib/text.h"

#include <exception>

namespace corvella_desktop::lib {

using json = nlohmann::json;

JsonText::JsonText(const nlohmann::json& value)
    : text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}
JsonText::JsonText(const nlohmann::ordered_json& value)
    : text(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

bool Channel::send(const json& message) {
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(mu_);
  if (closed_) return false;
  uint64_t index = sent_++;
  // Posting under the lock keeps the queue's order equal to the numbering.
  gui_.post([sink = sink_, id = id_, index, text = std::move(text)] {
    if (sink) sink->message(id, index, text);
  });
  return true;
}

void Channel::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  gui_.post([sink = sink_, id = id_, count = sent_] {
    if (sink) sink->end(id, count);
  });
}

std::string not_available_text(std::string_view name) {
  return cat("Command ", name, " is not available yet");
}

bool Dispatcher::register_body(std::string_view name, Body body) {
  if (find_command(name) == nullptr) return false;
  std::lock_guard lock(mu_);
  bodies_[std::string(name)] = std::move(body);
  return true;
}

bool Dispatcher::has_body(std::string_view name) const {
  std::lock_guard lock(mu_);
  return bodies_.contains(name);
}

void Dispatcher::dispatch(std::string_view name, const json& record, ChannelSink* sink, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) {
    reply(std::unexpected(json(not_found_text(name))));
    return;
  }
  auto args = read_arguments(*spec, record);
  if (!args) {
    reply(std::unexpected(json(args.error())));
    return;
  }
  Body body;
  {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(spec->name);
    if (it != bodies_.end()) body = it->second;
  }
  if (!body) {
    reply(std::unexpected(json(not_available_text(spec->name))));
    return;
  }

  auto call = std::make_shared<Call>(spec->name, std::move(*args));
  for (const auto& arg : spec->arguments) {
    if (arg.type != ArgType::channel) continue;
    uint64_t id = call->args_.at(std::string(arg.name)).at(channel_key).get<uint64_t>();
    call->channels_[std::string(arg.name)] = std::make_shared<Channel>(id, gui_, sink);
  }

  auto run = [call, body = std::move(body)]() -> Outcome {
    try {
      return body(*call);
    } catch (...) {
      Panic panic = panic_of_current_exception();
      raise_panic(panic);
      if (panic.message) return std::unexpected(json(cat("command ", call->command(), " failed: ", *panic.message)));
      return std::unexpected(json(cat("command ", call->command(), " failed")));
    }
  };

  if (spec->runs == Runs::at_once) {
    Outcome out = run();
    for (auto& [_, ch] : call->channels_) ch->close();
    reply(std::move(out));
    return;
  }
  pool_.spawn([this, call, run = std::move(run), reply = std::move(reply)]() mutable {
    Outcome out = run();
    for (auto& [_, ch] : call->channels_) ch->close();
    gui_.post([reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  });
}

}  // namespace corvella_desktop::lib
