#include "testing/double/report_sink.h"

namespace corvella_testing {
namespace {

// The next line of `body` from `pos` (without its "\n"); moves `pos` past it.
std::string_view next_line(std::string_view body, size_t& pos) {
  size_t end = body.find('\n', pos);
  if (end == std::string_view::npos) end = body.size();
  std::string_view line = body.substr(pos, end - pos);
  pos = end < body.size() ? end + 1 : end;
  return line;
}

bool read_json(std::string_view text, nlohmann::json& out) {
  out = nlohmann::json::parse(text, nullptr, false);
  return !out.is_discarded();
}

}  // namespace

Envelope read_envelope(std::string_view body) {
  Envelope e;
  size_t pos = 0;
  if (!read_json(next_line(body, pos), e.header) || !e.header.is_object()) {
    e.problem = "the envelope header is not a JSON object";
    return e;
  }
  while (pos < body.size()) {
    EnvelopeItem item;
    if (!read_json(next_line(body, pos), item.header) || !item.header.is_object()) {
      e.problem = "an item header is not a JSON object";
      return e;
    }
    if (item.header.contains("length")) {
      if (!item.header["length"].is_number_unsigned()) {
        e.problem = "an item length is not a whole number";
        return e;
      }
      size_t n = item.header["length"].get<size_t>();
      if (body.size() - pos < n) {
        e.problem = "an item is shorter than its length";
        return e;
      }
      item.payload = std::string(body.substr(pos, n));
      pos += n;
      if (pos < body.size()) {
        if (body[pos] != '\n') {
          e.problem = "an item is longer than its length";
          return e;
        }
        ++pos;
      }
    } else {
      item.payload = std::string(next_line(body, pos));
    }
    if (item.header.value("type", "") == "event" && !read_json(item.payload, item.event)) {
      e.problem = "an event is not JSON";
      return e;
    }
    e.items.push_back(std::move(item));
  }
  return e;
}

ReportSink::ReportSink(ServiceDouble& server, std::string project, int status)
    : server_(server), project_(std::move(project)) {
  server_.route("POST", path(), [log = log_, status](const HttpRequest& r) {
    Envelope e = read_envelope(r.body);
    e.request = r;
    {
      std::lock_guard lock(log->mu);
      log->got.push_back(std::move(e));
    }
    return HttpResponse::json(status, "{}");
  });
}

std::string ReportSink::dsn(const std::string& key) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + project_;
}

std::vector<Envelope> ReportSink::envelopes() const {
  std::lock_guard lock(log_->mu);
  return log_->got;
}

}  // namespace corvella_testing
