#include "desktop/src/update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/src/config/config.h"
#include "desktop/src/update/signature.h"

extern char** environ;

#ifndef CORVELLA_UPDATE_FEED
#define CORVELLA_UPDATE_FEED "https://corvella.app/downloads/desktop/latest.json"
#endif

namespace corvella_desktop::update {
namespace {

using json = nlohmann::json;

struct Easy {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Only HTTPS, also after a redirect; the system's trust store unless a test names an authority.
void secure(Easy& e, const Settings& s, const char* accept) {
  curl_easy_setopt(e.curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_file.empty()) curl_easy_setopt(e.curl, CURLOPT_CAINFO, s.ca_file.c_str());
  e.headers = curl_slist_append(e.headers, (std::string("Accept: ") + accept).c_str());
  curl_easy_setopt(e.curl, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.curl, CURLOPT_USERAGENT, ("corvella-desktop/" + std::string(config::version)).c_str());
}

Failure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // an address that does not use HTTPS
    case CURLE_URL_MALFORMAT:
      return Failure::failed;
    default:
      return Failure::network;
  }
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos &&
         (s.size() == 1 || s[0] != '0');
}

std::string_view platform_of(Format f) { return f == Format::appimage ? "linux-x86_64-appimage" : "linux-x86_64-deb"; }

int spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The new AppImage takes the old one's place: written beside it, then renamed over it.
std::expected<void, Failure> replace_program(const std::string& target, const std::string& package) {
  std::filesystem::path path(target);
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX")).string();
  int fd = mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(Failure::failed);
  bool ok = write_all(fd, package) && fchmod(fd, 0755) == 0 && fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(Failure::failed);
  }
  return {};
}

// The package manager runs as root and reads the package by name while the password prompt is
// open. A file in a folder of the user could be changed in that time by any program of the user,
// after the signature was checked; so the package goes into an anonymous in-memory file that is
// sealed against every write before the package manager is started, and is named to it through
// this process's descriptor.
std::expected<void, Failure> install_deb(const Settings& s, const std::string& package) {
  int fd = ::memfd_create("corvella-update.deb", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(Failure::failed);
  bool ok = write_all(fd, package) &&
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
  std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  int status = ok ? (s.run_program ? s.run_program : ProgramRunner(spawn_and_wait))({"pkexec", "dpkg", "-i", name}) : 1;
  ::close(fd);
  // A refused or dismissed password prompt, or a failed install.
  if (status != 0) return std::unexpected(Failure::failed);
  return {};
}

}  // namespace

std::string_view code_of(Failure failure) {
  switch (failure) {
    case Failure::list: return "update_list";
    case Failure::network: return "update_network";
    case Failure::signature: return "update_signature";
    case Failure::failed: return "update_failed";
  }
  return "update_failed";
}

Settings program_settings(std::string pubkey) {
  Settings s;
  s.pubkey = std::move(pubkey);
  s.feed = CORVELLA_UPDATE_FEED;
  s.current = std::string(config::version);
  const auto& updater = config::updater_settings();
  auto it = updater.find("requireSignedVersion");
  s.require_signed_version = it != updater.end() && it->is_boolean() && it->get<bool>();
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    s.format = Format::appimage;
    s.target = appimage;
  }
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  std::string_view rest = text.substr(core.size());
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.', start);
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
    if (!numeric(part) || part.size() > 19) return std::nullopt;
    *parts[i] = std::stoull(std::string(part));
    start = dot + 1;
  }
  auto identifiers_ok = [](std::string_view list, bool pre, std::vector<std::string>* out) {
    if (list.empty()) return false;
    size_t s = 0;
    while (true) {
      size_t dot = list.find('.', s);
      std::string_view id = list.substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s);
      if (id.empty() ||
          id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string_view::npos)
        return false;
      if (pre && id.find_first_not_of("0123456789") == std::string_view::npos && !numeric(id)) return false;
      if (out) out->emplace_back(id);
      if (dot == std::string_view::npos) return true;
      s = dot + 1;
    }
  };
  if (!rest.empty() && rest[0] == '-') {
    size_t plus = rest.find('+');
    if (!identifiers_ok(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1), true, &v.pre))
      return std::nullopt;
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
  }
  if (!rest.empty() && !identifiers_ok(rest.substr(1), false, nullptr)) return std::nullopt;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = numeric(x), yn = numeric(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return three(a.pre.size(), b.pre.size());
}

std::expected<Updater, Failure> Updater::build(Settings settings) {
  if (settings.feed.rfind("https://", 0) != 0) return std::unexpected(Failure::failed);
  if (!parse_version(settings.current)) return std::unexpected(Failure::failed);
  return Updater(std::move(settings));
}

std::expected<std::optional<Update>, Failure> Updater::check() const {
  Easy e;
  if (!e.curl) return std::unexpected(Failure::failed);
  std::string body;
  secure(e, settings_, "application/json");
  curl_easy_setopt(e.curl, CURLOPT_URL, settings_.feed.c_str());
  curl_easy_setopt(e.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.feed_limit.count()));
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &body);
  if (CURLcode rc = curl_easy_perform(e.curl); rc != CURLE_OK) return std::unexpected(failure_of(rc));
  long status = 0;
  curl_easy_getinfo(e.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return std::optional<Update>();
  if (status < 200 || status > 299) return std::unexpected(Failure::list);

  json feed = json::parse(body, nullptr, false);
  if (!feed.is_object()) return std::unexpected(Failure::list);
  auto version = feed.find("version");
  auto platforms = feed.find("platforms");
  if (version == feed.end() || !version->is_string() || platforms == feed.end() || !platforms->is_object())
    return std::unexpected(Failure::list);
  std::string offered = version->get<std::string>();
  auto parsed = parse_version(offered);
  if (!parsed) return std::unexpected(Failure::list);
  std::optional<std::string> notes;
  if (auto n = feed.find("notes"); n != feed.end() && !n->is_null()) {
    if (!n->is_string()) return std::unexpected(Failure::list);
    notes = n->get<std::string>();
  }
  // Nothing newer offered: the platform entries are not looked at.
  if (compare_versions(*parsed, *parse_version(settings_.current)) <= 0) return std::optional<Update>();
  const json* entry = nullptr;
  for (std::string_view key : {platform_of(settings_.format), std::string_view("linux-x86_64")}) {
    auto it = platforms->find(std::string(key));
    if (it != platforms->end()) {
      entry = &*it;
      break;
    }
  }
  if (!entry) return std::unexpected(Failure::list);
  if (!entry->is_object() || !entry->contains("url") || !entry->at("url").is_string() ||
      !entry->contains("signature") || !entry->at("signature").is_string())
    return std::unexpected(Failure::list);

  Update update;
  update.version = offered;
  update.current = settings_.current;
  update.notes = std::move(notes);
  update.url = entry->at("url").get<std::string>();
  update.signature = entry->at("signature").get<std::string>();
  update.settings = settings_;
  return std::optional<Update>(std::move(update));
}

std::expected<std::string, Failure> download(const Update& update, const OnPiece& on_piece) {
  Easy e;
  if (!e.curl) return std::unexpected(Failure::failed);
  struct Progress {
    CURL* curl;
    const OnPiece* on_piece;
    std::string data;
    bool refused = false;
  } p{e.curl, &on_piece, {}, false};
  secure(e, update.settings, "application/octet-stream");
  curl_easy_setopt(e.curl, CURLOPT_URL, update.url.c_str());
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &p);
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
    auto* p = static_cast<Progress*>(out);
    long status = 0;
    curl_easy_getinfo(p->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      p->refused = true;
      return 0;
    }
    curl_off_t total = -1;
    curl_easy_getinfo(p->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    p->data.append(data, size * n);
    if (*p->on_piece)
      (*p->on_piece)(size * n, total >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
    return size * n;
  });
  CURLcode rc = curl_easy_perform(e.curl);
  if (p.refused) return std::unexpected(Failure::network);
  if (rc != CURLE_OK) return std::unexpected(failure_of(rc));
  long status = 0;
  curl_easy_getinfo(e.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected(Failure::network);

  auto verified = verify_package(p.data, update.signature, update.settings.pubkey, update.version,
                                 update.settings.require_signed_version);
  if (!verified)
    return std::unexpected(verified.error() == SignatureFailure::bad ? Failure::signature : Failure::failed);
  return std::move(p.data);
}

std::expected<void, Failure> install(const Update& update, const std::string& package) {
  auto verified = verify_package(package, update.signature, update.settings.pubkey, update.version,
                                 update.settings.require_signed_version);
  if (!verified)
    return std::unexpected(verified.error() == SignatureFailure::bad ? Failure::signature : Failure::failed);
  if (update.settings.format == Format::appimage) {
    if (update.settings.target.empty()) return std::unexpected(Failure::failed);
    return replace_program(update.settings.target, package);
  }
  return install_deb(update.settings, package);
}

}  // namespace corvella_desktop::update
