#include "testing/registry/registry.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace corvella_testing {
namespace {

std::string slurp(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_digest(const std::string& s) { return s.starts_with("sha256:") && s.size() == 71 && s.find('/') == std::string::npos; }

HttpResponse unknown(const std::string& code) {
  return HttpResponse::json(404, R"({"errors":[{"code":")" + code + R"(","message":"unknown"}]})");
}

}  // namespace

void ServeRegistry(ServiceDouble& service, const std::string& layout_dir) {
  service.route_prefix("*", "/v2/", [layout_dir](const HttpRequest& req) {
    bool head = req.method == "HEAD";
    auto finish = [head](HttpResponse r) {
      if (head) r.body.clear();
      return r;
    };
    if (req.path == "/v2/") {
      HttpResponse r = HttpResponse::json(200, "{}");
      r.headers.emplace_back("Docker-Distribution-API-Version", "registry/2.0");
      return finish(r);
    }
    auto slash = req.path.rfind('/');
    std::string ref = req.path.substr(slash + 1);
    std::string before = req.path.substr(0, slash);
    bool ok = false;
    if (before.ends_with("/manifests")) {
      std::string index = slurp(layout_dir + "/index.json", ok);
      if (!ok) return unknown("MANIFEST_UNKNOWN");
      auto j = nlohmann::json::parse(index);
      for (auto& m : j["manifests"]) {
        std::string digest = m.value("digest", "");
        std::string tag = m.contains("annotations") ? m["annotations"].value("org.opencontainers.image.ref.name", "") : "";
        if (ref != digest && ref != tag) continue;
        std::string body = slurp(layout_dir + "/blobs/sha256/" + digest.substr(7), ok);
        if (!ok) break;
        HttpResponse r;
        r.status = 200;
        r.body = body;
        r.content_type = m.value("mediaType", "application/vnd.oci.image.manifest.v1+json");
        r.headers.emplace_back("Docker-Content-Digest", digest);
        return finish(r);
      }
      return unknown("MANIFEST_UNKNOWN");
    }
    if (before.ends_with("/blobs") && is_digest(ref)) {
      std::string body = slurp(layout_dir + "/blobs/sha256/" + ref.substr(7), ok);
      if (!ok) return unknown("BLOB_UNKNOWN");
      HttpResponse r;
      r.status = 200;
      r.body = body;
      r.content_type = "application/octet-stream";
      r.headers.emplace_back("Docker-Content-Digest", ref);
      return finish(r);
    }
    return unknown("NAME_UNKNOWN");
  });
}

}  // namespace corvella_testing
