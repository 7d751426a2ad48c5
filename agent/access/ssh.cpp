#include "agent/access/ssh.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/access/place.h"
#include "agent/access/runner.h"
#include "agent/report/report.h"
#include "agent/access/socket.h"
#include "agent/common/files.h"
#include "agent/common/log.h"
#include "agent/common/text.h"

namespace corvella_agent::access {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
using json = nlohmann::json;

namespace {

constexpr const char* kNotHostPort = "CORVELLA_SSH_ADDRESS is not host:port";
constexpr const char* kBadAgentPath = "the agent's own path cannot be written into a forced command";
constexpr const char* kBadSession = "the session is not named as the server names sessions";
constexpr const char* kDefaultStateDir = "/run/corvella";
constexpr const char* kTenantPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kContainerShell = "command -v bash >/dev/null 2>&1 && exec bash; exec sh";

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool agent_path_writable(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  return p.find_first_of("\"'\\ \t\r\n") == std::string::npos;
}

std::string self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A local time of 14 digits (YYYYMMDDHHMMSS) as seconds since 1970; none when it is not a time.
std::optional<time_t> local_time14(const std::string& d) {
  auto num = [&](size_t at, size_t n) { return std::stoi(d.substr(at, n)); };
  int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2),
      second = num(12, 2);
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > max_day) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::mutex keys_mu;  // one rewrite of a key file at a time in this process

// Gives the open file `fd` the owner and group of `st`; an interrupted change is retried, other
// failures are ignored. Through the open file, never its name: the folder may belong to the tenant
// account, which could put a link to another file in place of the name.
void keepOwner(int fd, const struct stat& st) {
  while (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno == EINTR) {
  }
}

std::string sessions_dir() { return stateDir() + "/sessions"; }

// Where tenant-box finds the terms when the agent keeps them outside the default folder: a file
// in the default folder naming the terms file. sudo passes no environment, so this is the one
// place both sides know.
std::string pointer_file(const std::string& session_id) {
  return std::string(kDefaultStateDir) + "/sessions/" + session_id + ".where";
}

// Reads a file that only root may have written: a regular file (no link followed) owned by us
// and writable by nobody else.
Result<std::string> read_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    ::close(fd);
    return fail(path + ": not a private file");
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Writes a file in place with mode 0600, never through a link.
Status write_in_place(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(path));
  (void)::fchmod(fd, 0600);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = errno_text(path);
      ::close(fd);
      return fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno_text(path));
  return {};
}

// Starts a program with our own standard streams, in our process group; gives its pid.
Result<pid_t> spawn_inherit(const std::vector<std::string>& argv_in, const std::optional<std::vector<std::string>>& env) {
  std::string prog = common::look_path(argv_in.at(0));
  if (prog.empty()) return fail(argv_in[0] + ": executable file not found in $PATH");
  auto started = common::spawn(prog, argv_in, env, "", [] {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  });
  if (!started) {
    const auto& f = started.error();
    if (f.step == common::SpawnFailure::Exec) return fail(argv_in[0] + ": " + std::strerror(f.err));
    errno = f.err;
    return fail(errno_text(f.step == common::SpawnFailure::Pipe ? "pipe" : "fork"));
  }
  return *started;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

Result<SSH::Endpoint> SSH::endpoint() const {
  std::string host, port;
  if (!Address.empty() && Address.front() == '[') {
    auto close = Address.find(']');
    if (close == std::string::npos || close + 1 >= Address.size() || Address[close + 1] != ':')
      return fail(kNotHostPort);
    host = Address.substr(1, close - 1);
    port = Address.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return fail(kNotHostPort);
  } else {
    auto colon = Address.rfind(':');
    if (colon == std::string::npos) return fail(kNotHostPort);
    host = Address.substr(0, colon);
    port = Address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return fail(kNotHostPort);
    static const std::regex name("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$");
    if (!std::regex_match(host, name)) return fail(kNotHostPort);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return fail(kNotHostPort);
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return fail(kNotHostPort);
  return Endpoint{host, p};
}

Status SSH::Ready() const {
  if (Address.empty()) return fail("this machine is not set up for SSH (CORVELLA_SSH_ADDRESS is not set)");
  if (auto e = endpoint(); !e) return std::unexpected(e.error());
  if (AuthorizedKeys.empty()) return fail("this machine has no corvella-tenant account to install keys for");
  if (!agent_path_writable(AgentPath)) return fail(kBadAgentPath);
  return {};
}

SSH SSHFromEnv() {
  SSH s;
  if (const char* a = std::getenv("CORVELLA_SSH_ADDRESS")) s.Address = a;
  if (const char* k = std::getenv("CORVELLA_SSH_AUTHORIZED_KEYS"); k && *k) {
    s.AuthorizedKeys = k;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(kTenantUser, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      s.AuthorizedKeys = std::string(found->pw_dir) + "/.ssh/authorized_keys";
  }
  s.AgentPath = self_path();
  return s;
}

Error ExitError::error() const { return Error("exit " + std::to_string(Code)); }

std::optional<int> exit_code_of(const Error& e) {
  static const std::regex form("^exit (-?[0-9]+)$");
  std::smatch m;
  if (!std::regex_match(e.text, m, form)) return std::nullopt;
  return std::stoi(m[1].str());
}

bool valid_session_id(const std::string& id) { return guard::IsUUID(id); }

Status exitOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(ExitError{WEXITSTATUS(status)}.error());
  }
  return std::unexpected(ExitError{-1}.error());
}

// ---------------------------------------------------------------------------------------------
// The key file

Result<std::string> keyLine(const std::string& agent_path, const std::string& session_id,
                            const std::string& public_key, int64_t expiry) {
  if (!valid_session_id(session_id)) return fail(kBadSession);
  if (auto st = guard::ValidPublicKey(public_key); !st) return std::unexpected(st.error());
  if (!agent_path_writable(agent_path)) return fail(kBadAgentPath);
  time_t t = static_cast<time_t>(expiry);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
  return "restrict,pty,expiry-time=\"" + std::string(when) + "\",command=\"" + agent_path +
         " tenant-shell --session " + session_id + "\" " + guard::KeyBody(public_key) +
         " corvella-session-" + session_id;
}

std::vector<std::string> without(const std::vector<std::string>& lines, const std::string& session_id) {
  std::string mark = "corvella-session-" + session_id;
  std::vector<std::string> out;
  for (auto& l : lines) {
    auto f = fields(l);
    if (!f.empty() && f.back() == mark) continue;
    out.push_back(l);
  }
  return out;
}

Status rewriteKeys(const std::string& file,
                   const std::function<std::vector<std::string>(std::vector<std::string>)>& filter) {
  std::lock_guard lock(keys_mu);
  std::string old;
  bool existed = true;
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return fail(errno_text("open " + file));
      existed = false;
    } else {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          std::string e = errno_text("read " + file);
          ::close(fd);
          return fail(e);
        }
        if (n == 0) break;
        old.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }
  }
  std::string trimmed = old;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  std::vector<std::string> lines;
  if (!trimmed.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nl = trimmed.find('\n', start);
      lines.push_back(trimmed.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  lines = filter(std::move(lines));
  std::string content;
  for (size_t i = 0; i < lines.size(); ++i) content += lines[i] + "\n";
  if (existed && content == old) return {};

  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp = dir + "/.authorized_keys-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(errno_text("create a file beside " + file));
  auto drop = [&] { ::unlink(tmp.c_str()); };
  if (::fchmod(fd, 0600) != 0) {
    std::string e = errno_text("chmod " + tmp);
    ::close(fd);
    drop();
    return fail(e);
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = errno_text("write " + tmp);
      ::close(fd);
      drop();
      return fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  struct stat st {};
  if (::stat(existed ? file.c_str() : dir.c_str(), &st) == 0) keepOwner(fd, st);
  if (::close(fd) != 0) {
    std::string e = errno_text("close " + tmp);
    drop();
    return fail(e);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string e = errno_text("rename " + tmp);
    drop();
    return fail(e);
  }
  return {};
}

Status InstallKey(const std::string& file, const std::string& agent_path, const std::string& session_id,
                  const std::string& public_key, int64_t expiry) {
  auto line = keyLine(agent_path, session_id, public_key, expiry);
  if (!line) return std::unexpected(line.error());
  return rewriteKeys(file, [&](std::vector<std::string> lines) {
    auto out = without(lines, session_id);
    out.push_back(*line);
    return out;
  });
}

Status RemoveKey(const std::string& file, const std::string& session_id) {
  if (!valid_session_id(session_id)) return fail(kBadSession);
  return rewriteKeys(file, [&](std::vector<std::string> lines) { return without(lines, session_id); });
}

Status PruneKeys(const std::string& file, std::chrono::system_clock::time_point now) {
  time_t now_t = std::chrono::system_clock::to_time_t(now);
  static const std::regex expiry("expiry-time=\"([0-9]{14})\"");
  return rewriteKeys(file, [&](std::vector<std::string> lines) {
    std::vector<std::string> out;
    for (auto& l : lines) {
      auto f = fields(l);
      std::smatch m;
      if (!f.empty() && f.back().starts_with("corvella-session-") && std::regex_search(l, m, expiry)) {
        auto t = local_time14(m[1].str());
        if (t && *t <= now_t) continue;
      }
      out.push_back(l);
    }
    return out;
  });
}

// ---------------------------------------------------------------------------------------------
// Terms

std::string stateDir() {
  const char* d = std::getenv("CORVELLA_STATE_DIR");
  return d && *d ? d : kDefaultStateDir;
}

std::string termsFile(const std::string& session_id) { return sessions_dir() + "/" + session_id + ".json"; }

Status saveTerms(const guard::Order& o) {
  // Written with the keys in the record's order.
  using ojson = nlohmann::ordered_json;
  ojson image = nullptr;
  if (o.Image) image = {{"reference", o.Image->Reference}, {"digest", o.Image->Digest}};
  ojson volumes = nullptr;
  if (!o.Volumes.empty()) {
    volumes = ojson::array();
    for (auto& v : o.Volumes) volumes.push_back({{"id", v.ID}, {"name", v.Name}, {"size_mb", v.SizeMB}});
  }
  ojson terms = {{"session_id", o.SessionID},
                {"lease_id", o.LeaseID},
                {"isolation", o.Tier()},
                {"image", image},
                {"volumes", volumes},
                {"limits",
                 {{"max_seconds", o.Limits.MaxSeconds},
                  {"mem_mb", o.Limits.MemMB},
                  {"network", o.Limits.Network},
                  {"cpu_cores", o.Limits.CPUCores},
                  {"disk_mb", o.Limits.DiskMB}}},
                {"expires_at", o.SessionExpiresAt}};
  if (auto st = common::make_dirs(sessions_dir(), 0700); !st) return st;
  std::string path = termsFile(o.SessionID);
  if (auto st = write_in_place(path, terms.dump()); !st) return st;
  if (stateDir() != kDefaultStateDir) {
    std::string abs = std::filesystem::absolute(path).string();
    if (auto st = common::make_dirs(std::string(kDefaultStateDir) + "/sessions", 0700); !st) {
      ::unlink(path.c_str());
      return st;
    }
    if (auto st = write_in_place(pointer_file(o.SessionID), abs); !st) {
      ::unlink(path.c_str());
      return st;
    }
  }
  return {};
}

void removeTerms(const std::string& session_id) {
  ::unlink(termsFile(session_id).c_str());
  if (stateDir() != kDefaultStateDir) ::unlink(pointer_file(session_id).c_str());
}

namespace {

// The terms file of a session as tenant-box finds it: in the state folder when one is named,
// else in the default folder or where its pointer says.
Result<std::string> find_terms(const std::string& session_id) {
  const char* d = std::getenv("CORVELLA_STATE_DIR");
  std::string direct = termsFile(session_id);
  if ((d && *d) || common::exists(direct)) return direct;
  auto where = read_private(pointer_file(session_id));
  if (!where) return fail("no terms");
  std::string path(common::trim(*where));
  if (path.empty() || path.front() != '/' || !path.ends_with("/sessions/" + session_id + ".json"))
    return fail("no terms");
  return path;
}

int64_t int_of(const json& v, const char* key) {
  if (!v.contains(key) || v[key].is_null()) return 0;
  if (!v[key].is_number_integer()) throw std::runtime_error("not a whole number");
  return v[key].get<int64_t>();
}

std::string text_of(const json& v, const char* key) {
  if (!v.contains(key) || v[key].is_null()) return "";
  return v[key].get<std::string>();
}

}  // namespace

Result<guard::Order> loadTerms(const std::string& session_id) {
  auto path = find_terms(session_id);
  if (!path) return fail("there is no such session on this machine, or it is over");
  auto data = read_private(*path);
  if (!data) return fail("there is no such session on this machine, or it is over");
  guard::Order o;
  try {
    auto v = json::parse(*data);
    if (!v.is_object()) throw std::runtime_error("not an object");
    o.V = 1;
    o.OrderKind = "access";
    o.Kind = "ssh";
    o.SessionID = text_of(v, "session_id");
    o.LeaseID = text_of(v, "lease_id");
    o.Isolation = text_of(v, "isolation");
    if (v.contains("image") && !v["image"].is_null())
      o.Image = guard::Image{text_of(v["image"], "reference"), text_of(v["image"], "digest")};
    if (v.contains("volumes") && !v["volumes"].is_null()) {
      for (auto& x : v["volumes"]) o.Volumes.push_back({text_of(x, "id"), text_of(x, "name"), int_of(x, "size_mb")});
    }
    if (v.contains("limits") && !v["limits"].is_null()) {
      auto& l = v["limits"];
      o.Limits.MaxSeconds = int_of(l, "max_seconds");
      o.Limits.MemMB = int_of(l, "mem_mb");
      o.Limits.Network = l.contains("network") && l["network"].is_boolean() && l["network"].get<bool>();
      o.Limits.CPUCores = int_of(l, "cpu_cores");
      o.Limits.DiskMB = int_of(l, "disk_mb");
    }
    o.SessionExpiresAt = int_of(v, "expires_at");
  } catch (const std::exception&) {
    return fail("the session's terms cannot be read");
  }
  if (o.SessionID != session_id || !guard::IsUUID(o.LeaseID)) return fail("the session's terms cannot be read");
  return o;
}

// ---------------------------------------------------------------------------------------------
// Logins

std::string record_login(const std::string& terms_path, pid_t pid) {
  std::string dir = terms_path.substr(0, terms_path.size() - std::string(".json").size()) + ".logins";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  std::string rec = dir + "/" + std::to_string(pid);
  if (!write_in_place(rec, std::to_string(pid))) return "";
  return rec;
}

void forget_login(const std::string& record) {
  if (record.empty()) return;
  ::unlink(record.c_str());
  ::rmdir(std::filesystem::path(record).parent_path().c_str());  // only when it is empty
}

void stop_logins(const std::string& session_id, std::chrono::milliseconds grace) {
  std::string dir = sessions_dir() + "/" + session_id + ".logins";
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    // Only a tenant-box of this session: the record may outlive its process, and pids are reused.
    auto cmdline = common::read_file("/proc/" + name + "/cmdline");
    if (!cmdline || cmdline->find("tenant-box") == std::string::npos ||
        cmdline->find(session_id) == std::string::npos)
      continue;
    if (::kill(pid, SIGTERM) == 0) pids.push_back(pid);
  }
  auto until = std::chrono::steady_clock::now() + grace;
  auto alive = [](pid_t pid) {
    auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  };
  for (;;) {
    std::erase_if(pids, [&](pid_t p) { return !alive(p); });
    if (pids.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t p : pids) ::kill(p, SIGKILL);
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// The SSH session

Status Runner::ssh(const common::ContextPtr& ctx, const guard::Order& order) {
  auto refuse = [&](Error e) -> Status {
    (void)report(order.SessionID, json_text(json{{"error", e.text}}));
    return std::unexpected(e);
  };
  if (open_) return refuse(Error("SSH is not given by an agent running sessions in the open"));
  if (auto st = SSH.Ready(); !st) return refuse(Error(st.error().text.substr(0, 200)));
  if (auto st = isolation->can_give(order.Tier()); !st) return refuse(Error(st.error().text.substr(0, 200)));
  auto ep = SSH.endpoint();
  if (!ep) return refuse(ep.error());
  if (!saveTerms(order)) return refuse(Error("the session's terms could not be kept"));
  std::string key = order.SSH ? order.SSH->PublicKey : "";
  if (!InstallKey(SSH.AuthorizedKeys, SSH.AgentPath, order.SessionID, key, order.SessionExpiresAt)) {
    removeTerms(order.SessionID);
    return refuse(Error("the key could not be installed"));
  }
  json ready = {{"ssh", {{"host", ep->host}, {"port", ep->port}, {"user", kTenantUser}}}};
  if (auto st = report(order.SessionID, ready.dump()); !st) {
    (void)RemoveKey(SSH.AuthorizedKeys, order.SessionID);
    removeTerms(order.SessionID);
    // The key worked while the report was under way: a login made meanwhile ends with the session.
    stop_logins(order.SessionID, timing.login_stop);
    return st;
  }
  ctx->wait();
  if (auto st = RemoveKey(SSH.AuthorizedKeys, order.SessionID); !st)
    logf("session " + order.SessionID +
         ": the key could not be removed (OpenSSH stops accepting it at its expiry all the same): " +
         st.error().text);
  removeTerms(order.SessionID);
  // Logins still running belong to a session that is over: their boxes are stopped before the
  // session (and with it the accelerator) is given back.
  stop_logins(order.SessionID, timing.login_stop);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The sub-commands

Status TenantShell(const std::string& session_id) {
  if (!valid_session_id(session_id)) return fail(kBadSession);
  std::string self = self_path();
  if (self.empty()) return fail("the agent's own path cannot be found");
  auto pid = spawn_inherit({"sudo", "-n", "--", self, "tenant-box", "--session", session_id},
                           std::vector<std::string>{kTenantPath});
  if (!pid) return std::unexpected(pid.error());
  return exitOf(wait_status(*pid));
}

Status TenantBox(const std::string& session_id) {
  if (!valid_session_id(session_id)) return fail(kBadSession);
  if (::geteuid() != 0) return fail("tenant-box must be started as root (through sudo, by tenant-shell)");

  // Stop signals end the login (its box is stopped) instead of the process alone.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&stops, s);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto terms_path = find_terms(session_id);
  std::string record = terms_path ? record_login(*terms_path, ::getpid()) : "";
  struct Forget {
    std::string r;
    ~Forget() { forget_login(r); }
  } forget{record};

  auto order = loadTerms(session_id);
  if (!order) return std::unexpected(order.error());
  auto now = std::chrono::system_clock::now();
  auto until = std::chrono::system_clock::from_time_t(static_cast<time_t>(order->SessionExpiresAt));
  if (now >= until) return fail("the session's time is up");
  auto ctx = common::Context::with_deadline(
      common::Context::background(),
      common::Context::Clock::now() + std::chrono::duration_cast<common::Context::Clock::duration>(until - now));

  std::thread watcher([ctx, stops] {
    for (;;) {
      timespec tick{0, 200 * 1000 * 1000};
      int sig = ::sigtimedwait(&stops, nullptr, &tick);
      if (sig > 0) {
        ctx->cancel();
        return;
      }
      if (ctx->done()) return;
    }
  });
  struct Join {
    common::ContextPtr c;
    std::thread& t;
    ~Join() {
      c->cancel();
      t.join();
    }
  } join{ctx, watcher};

  struct stat in {};
  bool tty = ::fstat(0, &in) == 0 && S_ISCHR(in.st_mode);
  Runner r;
  auto placed = r.place(ctx, *order, tty);
  if (!placed) return std::unexpected(placed.error());
  std::unique_ptr<Place> p = std::move(*placed);
  p->box.Unit = r.isolation->unit_name("ssh-" + session_id + "-" + std::to_string(::getpid()));
  std::vector<std::string> argv;
  if (p->box.Tier == "container") argv = {"/bin/sh", "-c", kContainerShell};
  else argv = {common::exists("/bin/bash") ? "/bin/bash" : "/bin/sh"};
  BoxedCommand shell = r.isolation->command(p->box, argv);
  auto pid = spawn_inherit(shell.command.argv, shell.command.env);
  if (!pid) return std::unexpected(pid.error());

  std::mutex mu;
  bool reaped = false;
  std::thread stopper([&, box_stop = shell.stop, child = *pid] {
    ctx->wait();
    {
      std::lock_guard lock(mu);
      if (reaped) return;
    }
    // A box that fails to stop is killed all the same.
    if (box_stop) report::Contain("session", box_stop);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (reaped) return;
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(child, SIGKILL);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status;
  {
    std::lock_guard lock(mu);
    reaped = true;
    status = wait_status(*pid);
  }
  ctx->cancel();
  stopper.join();
  p->release();
  return exitOf(status);
}

}  // namespace corvella_agent::access
