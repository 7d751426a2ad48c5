// Checkpoints: while a job runs, its finished, new or changed ckpt-{step}.{kind} files are handed to
// the server, small ones inline, large ones through a storage upload.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/jobrun/internal.h"
#include "agent/report/report.h"

namespace corvella_agent::jobrun::internal {
namespace {

// Deletes the spool file when the hand-in is done.
struct Spool {
  std::string path;
  int fd = -1;
  ~Spool() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool key_is(const std::string& key, std::string_view want) {
  return std::equal(key.begin(), key.end(), want.begin(), want.end(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

Checkpoints::Checkpoints(const Runner& runner, std::string job_id, std::string spool)
    : runner_(runner), job_id_(std::move(job_id)), spool_(std::move(spool)) {}

Checkpoints::~Checkpoints() {
  if (stop_) stop_->cancel();
  if (watcher_.joinable()) watcher_.join();
}

std::function<void()> Checkpoints::watch(const std::string& work) {
  auto interval = runner_.CheckpointEvery > std::chrono::milliseconds::zero() ? runner_.CheckpointEvery
                                                                           : kCheckpointEvery;
  stop_ = common::Context::with_cancel(common::Context::background());
  auto stop = stop_;
  watcher_ = std::thread([this, work, interval, stop] {
    // A fault ends the sweeps of this job alone; the last sweep still runs at its end.
    report::Contain("job", [&] {
      while (!stop->wait_for(interval)) sweep(work, false);
    });
  });
  return [this, work, stop] {
    if (!watcher_.joinable()) return;  // stopped already
    stop->cancel();
    watcher_.join();
    sweep(work, true);
  };
}

void Checkpoints::sweep(const std::string& folder, bool last) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (is_checkpoint_name(n)) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    if (auto ok = handIn(folder + "/" + name, name, last); !ok)
      runner_.logf("job " + job_id_ + ": checkpoint " + name + " was not handed in: " + ok.error().text);
  }
}

common::Status Checkpoints::handIn(const std::string& path, const std::string& name, bool last) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};  // gone, a link, or not for us: skipped quietly
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  if (!last) {
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (std::chrono::system_clock::now() - modified < runner_.Times.settle) return {};
  }

  // What is sent is exactly what was hashed, even when the job rewrites the file meanwhile: a
  // small checkpoint is kept in memory from the one read that hashes it; a large one that is new
  // is read a second time into a private spool file, hashing again, and sent from there.
  std::string digest, bytes;
  int64_t n = 0;
  Spool spool;
  auto read_all = [&](bool to_spool) -> common::Status {
    Sha256 sum;
    bytes.clear();
    n = 0;
    char buf[65536];
    while (true) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return common::fail("read " + path + ": " + std::strerror(errno));
      if (got == 0) break;
      std::string_view piece(buf, static_cast<size_t>(got));
      sum.update(piece);
      n += got;
      if (to_spool) {
        if (!write_all(spool.fd, piece))
          return common::fail("spool " + spool.path + ": " + std::strerror(errno));
      } else if (n <= kInlineCheckpoint) {
        bytes.append(piece);
      }
    }
    digest = sum.hex_digest();
    return {};
  };
  auto already_sent = [&] {
    std::lock_guard lock(mu_);
    auto it = sent_.find(name);
    return it != sent_.end() && it->second == digest;
  };
  if (auto ok = read_all(false); !ok) return ok;
  if (n == 0 || already_sent()) return {};
  if (n > kInlineCheckpoint) {
    std::string tmpl = spool_ + "/checkpoint-XXXXXX";
    spool.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (spool.fd < 0) return common::fail("spool " + tmpl + ": " + std::strerror(errno));
    spool.path = tmpl;
    if (::lseek(fd, 0, SEEK_SET) != 0) return common::fail("seek " + path + ": " + std::strerror(errno));
    if (auto ok = read_all(true); !ok) return ok;
    if (already_sent()) return {};
    if (n <= kInlineCheckpoint) {  // it shrank meanwhile: the spooled bytes go inline
      bytes.resize(static_cast<size_t>(n));
      if (::pread(spool.fd, bytes.data(), bytes.size(), 0) != n)
        return common::fail("spool " + spool.path + ": " + std::strerror(errno));
    }
  }

  auto ctx = common::Context::with_timeout(common::Context::background(), runner_.Times.hand_in_limit);
  nlohmann::json body = {{"name", name}, {"sha256", digest}, {"size", n}};
  if (n > kInlineCheckpoint) {
    auto reply = post(ctx, "checkpoints", body.dump());
    if (!reply) return std::unexpected(reply.error());
    if (reply->upload.empty()) return common::fail("the server gave no place to put it");
    if (::lseek(spool.fd, 0, SEEK_SET) != 0)
      return common::fail("spool " + spool.path + ": " + std::strerror(errno));
    Request put;
    put.method = "PUT";
    put.url = reply->upload;
    put.body_fd = spool.fd;
    put.body_size = n;
    Response res = perform(put, runner_.HTTP, ctx);
    if (res.bad_address) return common::fail("the link is not an address");
    if (!res.reached) return common::fail("storage could not be reached");
    if (res.status < 200 || res.status > 299)
      return common::fail("storage answered " + std::to_string(res.status));
    auto stored = post(ctx, "checkpoints/" + path_escape(name) + "/stored", "{}");
    if (!stored) return std::unexpected(stored.error());
  } else {
    body["content"] = base64(bytes);
    auto reply = post(ctx, "checkpoints", body.dump());
    if (!reply) return std::unexpected(reply.error());
  }
  std::lock_guard lock(mu_);
  sent_[name] = digest;
  return {};
}

common::Result<Checkpoints::Reply> Checkpoints::post(const common::ContextPtr& ctx,
                                                     const std::string& rest,
                                                     const std::string& body) {
  Request req;
  req.method = "POST";
  req.url = runner_.url(job_id_, rest);
  req.headers = {"Authorization: Bearer " + runner_.Token, "Content-Type: application/json"};
  req.body = body;
  std::string answer;
  req.on_data = [&](std::string_view piece) {
    size_t room = kReplyLimit - answer.size();
    answer.append(piece.substr(0, room));
    return piece.size() <= room;
  };
  Response res = perform(req, runner_.HTTP, ctx);
  if (!res.reached || res.bad_address) return std::unexpected(runner_.redact(common::Error(res.failure)));
  if (res.status != 200) return common::fail("the server answered " + std::to_string(res.status));
  Reply reply;
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (key_is(k, "kept") && v.is_boolean()) reply.kept = v.get<bool>();
      if (key_is(k, "upload") && v.is_string()) reply.upload = v.get<std::string>();
    }
  }
  return reply;
}

std::set<std::string> Checkpoints::handedIn() const {
  std::lock_guard lock(mu_);
  std::set<std::string> names;
  for (auto& [name, digest] : sent_) names.insert(name);
  return names;
}

}  // namespace corvella_agent::jobrun::internal
