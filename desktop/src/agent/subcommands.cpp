#include "desktop/src/agent/subcommands.h"

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::agent {
namespace {

// The length of the Unicode white-space character at the start of `s`, or 0.
size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((c & 0xF0) == 0xE0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                               cp == 0x202F || cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

// The length of the Unicode white-space character that ends `s`, or 0.
size_t space_at_end(std::string_view s) {
  for (size_t len : {1u, 2u, 3u})
    if (s.size() >= len && space_at_start(s.substr(s.size() - len)) == len) return len;
  return 0;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string trim_space(std::string_view text) {
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  while (size_t n = space_at_end(text)) text.remove_suffix(n);
  return std::string(text);
}

std::optional<std::string> last_non_blank_line(std::string_view text) {
  // Lines end at a line feed; the text after the last line feed is a line only when not empty.
  size_t end = text.size();
  while (true) {
    size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t line_start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(line_start, end - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_space(line).empty()) return std::string(line);
    if (start == std::string_view::npos) return std::nullopt;
    end = start;
  }
}

std::expected<void, std::string> enroll_agent(const Agent& agent, const std::string& server,
                                              const std::string& code, const std::string& name) {
  ProcessCommand command = agent_command(agent);
  command.args = {"enroll", "--server", server, "--name", name};
  command.environment.emplace_back("CORVELLA_ENROLL_CODE", code);
  command.err = Stream::capture;
  auto done = run_to_end(command);
  if (!done) return std::unexpected("the agent could not be started: " + done.error());
  if (done->succeeded()) return {};
  std::string text = last_non_blank_line(records::repair_utf8(done->err)).value_or("the agent refused");
  return std::unexpected(replace_all(std::move(text), code, "[code]"));
}

std::expected<void, std::string> forget_agent(Agent& agent) {
  // No check may start the agent again between its stop and the end of `forget`: it would read
  // the identity that is about to go and keep it.
  StartsHeld held(agent);
  stop_agent(agent);
  ProcessCommand command = agent_command(agent);
  command.args = {"forget"};
  command.err = Stream::capture;
  auto done = run_to_end(command);
  if (!done) return std::unexpected(done.error());
  if (done->succeeded()) return {};
  return std::unexpected(trim_space(records::repair_utf8(done->err)));
}

std::expected<records::RawJson, std::string> run_benchmark_task(std::shared_ptr<Agent> agent) {
  ProcessCommand command = agent_command(*agent);
  command.args = {"bench"};
  command.out = Stream::capture;
  command.err = Stream::capture;
  auto done = run_to_end(command);
  if (!done) return std::unexpected("the agent could not be started: " + done.error());
  if (done->succeeded()) {
    // One JSON value with only JSON white space around it; like every text of the agent, its
    // output is read with bytes that are not UTF-8 replaced.
    auto value = records::read<records::RawJson>(records::repair_utf8(done->out));
    if (!value) return std::unexpected(std::string("the test printed something that is not its result"));
    return std::move(*value);
  }
  auto line = last_non_blank_line(records::repair_utf8(done->err));
  if (!line) return std::unexpected(std::string("the test did not run"));
  std::string text = trim_space(*line);
  constexpr std::string_view prefix = "corvella-agent:";
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  return std::unexpected(trim_space(text));
}

}  // namespace corvella_desktop::agent
