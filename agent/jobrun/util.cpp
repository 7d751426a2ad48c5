// Texts, digests, folders and the HTTP client of the job runner.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "agent/jobrun/internal.h"

namespace corvella_agent::jobrun::internal {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

}  // namespace

std::string path_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A path segment keeps the sub-delimiters that Go's url.PathEscape keeps.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      percent(out, c);
  }
  return out;
}

std::string query_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else percent(out, c);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// ---- HTTP --------------------------------------------------------------------------------------

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  Response* res = nullptr;
  common::ContextPtr ctx;
  bool status_told = false;
  int64_t sent = 0;

  bool tell_status() {
    if (status_told) return true;
    status_told = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res->status);
    res->reached = true;
    if (req->on_status && !req->on_status(res->status)) {
      res->stopped_by_us = true;
      return false;
    }
    return true;
  }
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->tell_status()) return 0;
  if (t->req->on_data && !t->req->on_data(std::string_view(p, len))) {
    t->res->stopped_by_us = true;
    return 0;
  }
  return len;
}

size_t on_read(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  int64_t left = t->req->body_size - t->sent;
  if (left <= 0) return 0;
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(left));
  ssize_t got;
  do {
    got = ::read(t->req->body_fd, p, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return CURL_READFUNC_ABORT;  // the file is shorter than promised
  t->sent += got;
  return static_cast<size_t>(got);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->done() ? 1 : 0;
}

}  // namespace

Response perform(const Request& req, const HttpSettings& settings, const common::ContextPtr& ctx,
                 std::optional<std::chrono::milliseconds> limit) {
  Response res;
  auto fail = [&](std::string detail) {
    res.failure = req.method + " " + req.url + ": " + detail;
    return res;
  };
  if (ctx && ctx->done()) return fail(ctx->reason());

  auto timeout = settings.timeout;
  if (limit && *limit < timeout) timeout = *limit;
  if (ctx && ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx->deadline() - common::Context::Clock::now());
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }

  // An address must parse as it stands: no scheme is guessed for it.
  if (CURLU* u = curl_url()) {
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      res.bad_address = true;
      return fail(curl_url_strerror(uc));
    }
  }
  CURL* c = curl_easy_init();
  if (!c) return fail("the HTTP client could not be made");
  Transfer t{c, &req, &res, ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvella-agent/0.7.0");
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body_fd >= 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    t.tell_status();  // a body-less answer has not been told yet
  } else if (!res.stopped_by_us) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
      res.status = status;
      res.reached = true;
    }
    res.bad_address = code == CURLE_URL_MALFORMAT;
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->done()) detail = ctx->reason();
    fail(detail);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return res;
}

// ---- folders -----------------------------------------------------------------------------------

bool isMemoryFS(const std::string& path, const std::string& mounts) {
  std::ifstream in(mounts);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, where, type;
    if (fields >> dev >> where >> type && where == path && type == "tmpfs") return true;
  }
  return false;
}

common::Result<std::string> fresh_dir(const std::string& parent, const std::string& prefix,
                                      mode_t mode) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return common::fail("mkdir " + tmpl + ": " + std::strerror(errno));
  if (::chmod(tmpl.c_str(), mode) != 0) {
    std::string msg = "chmod " + tmpl + ": " + std::strerror(errno);
    ::rmdir(tmpl.c_str());
    return common::fail(msg);
  }
  return tmpl;
}

void remove_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace corvella_agent::jobrun::internal
