#include "testing/double/model_files.h"

#include <openssl/sha.h>

namespace corvella_testing {

Handler model_file(std::shared_ptr<const std::string> content, ModelFileOptions options) {
  return [content, options](const HttpRequest& req) {
    size_t from = 0;
    std::string range = req.header("range");
    bool ranged = false;
    if (options.honour_range && range.rfind("bytes=", 0) == 0 && !range.empty() && range.back() == '-') {
      from = std::stoull(range.substr(6, range.size() - 7));
      ranged = true;
    }
    if (from > content->size()) return HttpResponse::text(416, "");
    if (options.before_body) options.before_body(from);
    HttpResponse res;
    res.status = ranged ? 206 : 200;
    res.content_type = "application/octet-stream";
    if (ranged)
      res.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(content->size() - 1) + "/" +
                                                  std::to_string(content->size())});
    if (options.cut_after) {
      res.body = content->substr(from);
      res.cut_body_after = options.cut_after;
      return res;
    }
    size_t piece = options.piece;
    res.stream = [content, from, piece, before = options.before_piece](BodyWriter& w) {
      for (size_t at = from; at < content->size(); at += piece) {
        if (before) before(at);
        if (!w.write(content->substr(at, piece))) return;
      }
    };
    return res;
  };
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace corvella_testing
