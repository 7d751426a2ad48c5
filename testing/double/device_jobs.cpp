#include "testing/double/device_jobs.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace corvella_testing {
namespace {

std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct JobHost::State {
  std::mutex mu;
  std::string token;
  std::string base;
  std::map<std::string, std::string> files;    // job "/" name
  std::map<std::string, std::string> stored;   // storage key -> bytes
  std::map<std::string, std::string> data;     // job "/" path -> storage key
  std::vector<HandedCheckpoint> checkpoints;
  int leaks = 0;
  int next = 0;

  bool authorized(const HttpRequest& r) { return r.header("authorization") == "Bearer " + token; }
};

JobHost::JobHost(ServiceDouble& server, std::string token)
    : server_(server), state_(std::make_shared<State>()) {
  state_->token = std::move(token);
  state_->base = server.base_url();
  auto st = state_;

  server_.route_prefix("*", "/api/v1/device/jobs/", [st](const HttpRequest& r) {
    if (!st->authorized(r)) return HttpResponse::json(401, R"({"error":"unauthenticated"})");
    std::string rest = r.path.substr(std::string("/api/v1/device/jobs/").size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return HttpResponse::json(404, R"({"error":"not_found"})");
    std::string job = unescape(rest.substr(0, slash));
    std::string what = rest.substr(slash + 1);
    std::lock_guard lock(st->mu);
    if (r.method == "GET" && what.starts_with("files/")) {
      auto it = st->files.find(job + "/" + unescape(what.substr(6)));
      if (it == st->files.end()) return HttpResponse::json(404, R"({"error":"not_found"})");
      return HttpResponse{.status = 200, .body = it->second, .content_type = "application/octet-stream"};
    }
    if (r.method == "GET" && what == "data") {
      auto it = st->data.find(job + "/" + r.param("path").value_or(""));
      if (it == st->data.end()) return HttpResponse::json(404, R"({"error":"not_found"})");
      return HttpResponse::json(200, nlohmann::json({{"url", st->base + "/storage/" + it->second}}).dump());
    }
    if (r.method == "POST" && what == "checkpoints") {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (!j.is_object()) return HttpResponse::json(400, R"({"error":"invalid"})");
      HandedCheckpoint c;
      c.name = j.value("name", "");
      c.sha256 = j.value("sha256", "");
      c.size = j.value("size", 0LL);
      if (j.contains("content")) {
        c.content = decode_base64(j["content"].get<std::string>());
        st->checkpoints.push_back(c);
        return HttpResponse::json(200, R"({"kept":true})");
      }
      c.uploaded = true;
      st->checkpoints.push_back(c);
      std::string url = st->base + "/upload/" + job + "/" + std::to_string(st->checkpoints.size() - 1);
      return HttpResponse::json(200, nlohmann::json({{"kept", false}, {"upload", url}}).dump());
    }
    if (r.method == "POST" && what.starts_with("checkpoints/") && what.ends_with("/stored")) {
      std::string name = unescape(what.substr(12, what.size() - 12 - 7));
      for (auto it = st->checkpoints.rbegin(); it != st->checkpoints.rend(); ++it)
        if (it->name == name && it->uploaded) {
          it->stored = true;
          break;
        }
      return HttpResponse::json(200, "{}");
    }
    if (r.method == "POST" && what == "result") return HttpResponse::json(200, R"({"ok":true})");
    return HttpResponse::json(404, R"({"error":"not_found"})");
  });

  server_.route_prefix("POST", "/api/v1/device/volumes/", [st](const HttpRequest& r) {
    if (!st->authorized(r)) return HttpResponse::json(401, R"({"error":"unauthenticated"})");
    if (!r.path.ends_with("/deleted")) return HttpResponse::json(404, R"({"error":"not_found"})");
    return HttpResponse::json(200, R"({"ok":true})");
  });

  server_.route_prefix("GET", "/storage/", [st](const HttpRequest& r) {
    std::lock_guard lock(st->mu);
    if (!r.header("authorization").empty()) {
      ++st->leaks;
      return HttpResponse::json(400, R"({"error":"no credentials here"})");
    }
    auto it = st->stored.find(r.path.substr(9));
    if (it == st->stored.end()) return HttpResponse::json(404, "{}");
    return HttpResponse{.status = 200, .body = it->second, .content_type = "application/octet-stream"};
  });

  server_.route_prefix("PUT", "/upload/", [st](const HttpRequest& r) {
    std::lock_guard lock(st->mu);
    if (!r.header("authorization").empty()) {
      ++st->leaks;
      return HttpResponse::json(400, R"({"error":"no credentials here"})");
    }
    size_t index = std::stoul(r.path.substr(r.path.rfind('/') + 1));
    if (index >= st->checkpoints.size()) return HttpResponse::json(404, "{}");
    st->checkpoints[index].content = r.body;
    return HttpResponse::text(201, "");
  });
}

void JobHost::file(const std::string& job, const std::string& name, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files[job + "/" + name] = std::move(bytes);
}

void JobHost::data(const std::string& job, const std::string& path, std::string bytes) {
  std::lock_guard lock(state_->mu);
  std::string key = "blob-" + std::to_string(state_->next++);
  state_->stored[key] = std::move(bytes);
  state_->data[job + "/" + path] = key;
}

std::vector<HandedCheckpoint> JobHost::checkpoints() const {
  std::lock_guard lock(state_->mu);
  return state_->checkpoints;
}

int JobHost::leaks() const {
  std::lock_guard lock(state_->mu);
  return state_->leaks;
}

}  // namespace corvella_testing
