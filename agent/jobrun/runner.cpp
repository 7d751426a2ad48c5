// Downloads, the memory-only data folder, result posting and refusals.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/common/files.h"
#include "agent/common/log.h"
#include "agent/jobrun/internal.h"

namespace corvella_agent::jobrun {
using namespace internal;

namespace {

std::string os_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates `path` exclusively with exactly `mode`, never through a link.
int create_exclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) ::fchmod(fd, mode);
  return fd;
}

int64_t cap_of(int64_t size) { return size < INT64_MAX ? size + 1 : size; }

}  // namespace

std::string Runner::ServerKey() const {
  std::lock_guard lock(key_mu_);
  return server_key_;
}

void Runner::SetServerKey(std::string key) {
  std::lock_guard lock(key_mu_);
  server_key_ = std::move(key);
}

std::string Runner::url(std::string_view job_id, std::string_view rest) const {
  std::string base = Server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/device/jobs/" + path_escape(job_id) + "/" + std::string(rest);
}

common::Error Runner::redact(common::Error err) const {
  if (Token.empty()) return err;
  return common::Error(common::scrub(err.text, Token, "[token]"));
}

void Runner::logf(const std::string& line) const {
  if (Logf) Logf(redact(common::Error(line)).text);
}

common::Status Runner::fetch(const common::ContextPtr& ctx, std::string_view job_id,
                             std::string_view name, int64_t size, const std::string& dest) {
  Request req;
  req.url = url(job_id, "files/" + path_escape(name));
  req.headers = {"Authorization: Bearer " + Token};
  int fd = -1;
  int64_t left = cap_of(size);
  std::string write_error;
  req.on_status = [&](long status) {
    if (status != 200) return false;
    fd = create_exclusive(dest, 0644);
    if (fd < 0) {
      write_error = os_error("open", dest);
      return false;
    }
    return true;
  };
  req.on_data = [&](std::string_view piece) {
    std::string_view take = piece.substr(0, static_cast<size_t>(std::min<int64_t>(left, piece.size())));
    if (!write_all(fd, take)) {
      write_error = os_error("write", dest);
      return false;
    }
    left -= static_cast<int64_t>(take.size());
    return take.size() == piece.size();  // at the cap the rest of the answer is not read
  };
  Response res = perform(req, HTTP, ctx);
  if (fd >= 0) ::close(fd);
  if (!res.reached) return std::unexpected(redact(common::Error(res.failure)));
  if (res.status != 200) return common::fail("the server answered " + std::to_string(res.status));
  if (!write_error.empty()) return std::unexpected(redact(common::Error(write_error)));
  if (!res.failure.empty()) return std::unexpected(redact(common::Error(res.failure)));
  return {};
}

common::Status Runner::fetchData(const common::ContextPtr& ctx, std::string_view job_id,
                                 const std::string& data_dir, const std::string& path,
                                 const std::string& digest, int64_t size) {
  // The server names the storage address; the device token goes to the server only.
  Request ask;
  ask.url = url(job_id, "data?path=" + query_escape(path));
  ask.headers = {"Authorization: Bearer " + Token};
  std::string reply;
  ask.on_data = [&](std::string_view piece) {
    size_t room = kReplyLimit - reply.size();
    reply.append(piece.substr(0, room));
    return piece.size() <= room;
  };
  Response res = perform(ask, HTTP, ctx);
  if (!res.reached) return std::unexpected(redact(common::Error(res.failure)));
  std::string link;
  if (res.status == 200) {
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_object() && j.contains("url") && j["url"].is_string()) link = j["url"].get<std::string>();
  }
  if (link.empty()) return common::fail("the server gave no link (" + std::to_string(res.status) + ")");

  const std::string dest = data_dir + "/" + path;
  int fd = -1;
  int64_t left = cap_of(size), count = 0;
  Sha256 sum;
  std::string local_error;
  bool write_failed = false;
  Request get;
  get.url = link;
  get.on_status = [&](long status) {
    if (status != 200) return false;
    auto slash = dest.rfind('/');
    if (auto ok = common::make_dirs(dest.substr(0, slash), 0755); !ok) {
      local_error = ok.error().text;
      return false;
    }
    fd = create_exclusive(dest, 0644);
    if (fd < 0) {
      local_error = os_error("open", dest);
      return false;
    }
    return true;
  };
  get.on_data = [&](std::string_view piece) {
    std::string_view take = piece.substr(0, static_cast<size_t>(std::min<int64_t>(left, piece.size())));
    if (!write_all(fd, take)) {
      write_failed = true;
      return false;
    }
    sum.update(take);
    left -= static_cast<int64_t>(take.size());
    count += static_cast<int64_t>(take.size());
    return take.size() == piece.size();
  };
  res = perform(get, HTTP, ctx);
  if (fd >= 0) ::close(fd);
  if (res.bad_address) return common::fail("the link is not an address");
  if (!res.reached) return common::fail("storage could not be reached");
  if (res.status != 200) return common::fail("storage answered " + std::to_string(res.status));
  if (!local_error.empty()) return common::fail(local_error);
  if (write_failed || (!res.failure.empty() && !res.stopped_by_us))
    return common::fail("the download broke off");
  if (fd < 0) {  // an empty answer: the file is made all the same
    fd = create_exclusive(dest, 0644);
    if (fd < 0) return common::fail(os_error("open", dest));
    ::close(fd);
  }
  if (count != size || sum.hex_digest() != digest)
    return common::fail("it is not the file the manifest names");
  return {};
}

common::Result<Runner::MemoryDir> Runner::memoryDir() const {
  if (!isMemoryFS(MemoryRoot, MountsFile))
    return common::fail("this machine has no memory-only folder to hold training data in");
  // The holder keeps other local users out; the box reaches the data folder through its bind.
  auto holder = fresh_dir(MemoryRoot, "corvella-data-", 0700);
  if (!holder) return std::unexpected(holder.error());
  MemoryDir dir{*holder, *holder + "/data"};
  if (::mkdir(dir.data.c_str(), 0755) != 0 || ::chmod(dir.data.c_str(), 0755) != 0) {
    std::string msg = os_error("mkdir", dir.data);
    remove_all(dir.holder);
    return common::fail(msg);
  }
  return dir;
}

common::Status Runner::post(const common::ContextPtr& ctx, const std::string& url,
                            const std::string& body, const std::string& gone) {
  common::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {"Authorization: Bearer " + Token, "Content-Type: application/json"};
    req.body = body;
    Response res = perform(req, HTTP, ctx);
    if (res.bad_address) return std::unexpected(redact(common::Error(res.failure)));
    if (!res.reached) {
      last = redact(common::Error(res.failure));
    } else if (res.status == 200) {
      return {};
    } else if (res.status == 404) {
      return common::fail(gone);
    } else {
      last = common::Error("the server answered " + std::to_string(res.status));
    }
    if (attempt == 3) break;
    if (pause_between(Times, ctx, Times.retry_step * attempt)) break;
  }
  return std::unexpected(last);
}

common::Status Runner::send(const common::ContextPtr& ctx, std::string_view job_id,
                            const std::string& body) {
  return post(ctx, url(job_id, "result"), body,
              "the server no longer wants it (cancelled, or the rental ended)");
}

void Runner::Refuse(const std::string& job_id, const std::string& reason) {
  logf("job " + job_id + " was not run: " + reason);
  Report r;
  r.error = reason;
  auto ctx = common::Context::with_timeout(common::Context::background(), Times.post_limit);
  if (auto ok = send(ctx, job_id, to_json(r)); !ok)
    logf("job " + job_id + ": the refusal could not be handed in: " + ok.error().text);
}

}  // namespace corvella_agent::jobrun
