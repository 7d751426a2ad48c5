// The job's log, its output files and the result body.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/jobrun/internal.h"

namespace corvella_agent::jobrun::internal {
namespace {

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The length of the valid UTF-8 character at `s[i]`, or 0 when the bytes there are not one.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

bool is_output_name(std::string_view name) {
  if (name.empty() || name.size() > 81) return false;
  if (!(alnum(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool is_checkpoint_name(std::string_view name) {
  if (!name.starts_with("ckpt-")) return false;
  name.remove_prefix(5);
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot < 1 || dot > 12) return false;
  if (!std::all_of(name.begin(), name.begin() + dot, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::string_view kind = name.substr(dot + 1);
  return !kind.empty() && kind.size() <= 16 && std::all_of(kind.begin(), kind.end(), alnum);
}

size_t Capped::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t room = max_ > buf_.size() ? max_ - buf_.size() : 0;
  if (room > 0) {
    buf_.append(bytes.substr(0, room));
    if (bytes.size() > room) dropped_ = true;
  } else if (!bytes.empty()) {
    dropped_ = true;
  }
  return bytes.size();
}

std::string Capped::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(buf_.size());
  bool in_bad_run = false;
  for (size_t i = 0; i < buf_.size();) {
    size_t n = utf8_len(buf_, i);
    if (n == 0) {
      if (!in_bad_run) out += '?';
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(buf_, i, n);
    i += n;
  }
  if (dropped_) out += "\n[the rest of the output was left out]\n";
  return out;
}

std::vector<Output> collect(const std::string& work, const std::set<std::string>& handed_in,
                            const std::function<void(const std::string&)>& before_open) {
  std::vector<Output> outputs;
  DIR* d = ::opendir(work.c_str());
  if (!d) return outputs;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  int64_t total = 0;
  for (auto& name : names) {
    std::string path = work + "/" + name;
    struct stat listed{};
    if (::lstat(path.c_str(), &listed) != 0 || !S_ISREG(listed.st_mode)) continue;
    if (!is_output_name(name) || handed_in.count(name)) continue;
    if (outputs.size() >= kMaxOutputs) continue;
    if (total + listed.st_size > kOutputBytes) continue;
    // The job may swap the file for a link or another file after the listing: open without
    // following links and read only when what was opened is the file that was listed.
    if (before_open) before_open(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != listed.st_dev ||
        opened.st_ino != listed.st_ino) {
      ::close(fd);
      continue;
    }
    std::string content;
    size_t want = static_cast<size_t>(listed.st_size) + 1;  // one more shows a file that grew
    content.resize(want);
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      ssize_t n = ::read(fd, content.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (failed || got != static_cast<size_t>(listed.st_size)) continue;
    content.resize(got);
    total += listed.st_size;
    outputs.push_back({name, std::move(content)});
  }
  return outputs;
}

std::string to_json(const Report& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.exit_code) j["exit_code"] = *r.exit_code;
  if (r.seconds != 0) j["seconds"] = r.seconds;
  if (r.timed_out) j["timed_out"] = true;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.log.empty()) j["log"] = r.log;
  if (!r.outputs.empty()) {
    auto& list = j["outputs"] = nlohmann::ordered_json::array();
    for (auto& o : r.outputs) {
      nlohmann::ordered_json item;
      item["name"] = o.name;
      item["content"] = base64(o.content);
      list.push_back(std::move(item));
    }
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvella_agent::jobrun::internal
