#include "agent/common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace corvella_agent::common {
namespace {

struct LogState {
  std::mutex mu;
  std::string secret;
  std::function<void(const std::string&)> sink;
};

LogState& state() {
  static LogState s;
  return s;
}

}  // namespace

std::string scrub(std::string_view text, std::string_view secret, std::string_view with) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

void set_log_secret(std::string token) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.secret = std::move(token);
}

void set_log_sink(std::function<void(const std::string&)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

void log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  auto& s = state();
  std::lock_guard lock(s.mu);
  std::string line = "corvella-agent: ";
  line += stamp;
  line += scrub(message, s.secret);
  if (s.sink) {
    s.sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvella_agent::common
