// The updater: asks the release feed whether a newer version exists, downloads the package with its
// signature checked against the update key, and installs it in place of the running program.
//
// The release feed (GET over HTTPS; 204 means nothing is offered):
//   {"version": "0.3.0",                 the newest version (semantic versioning)
//    "notes": "…",                       release notes, optional
//    "pub_date": "…",                    optional, not used
//    "platforms": {"<platform>": {"url": "https://…", "signature": "<base64 of the signature file>"}}}
// The platform entry taken is "linux-x86_64-appimage" when this program runs as an AppImage (its
// package is the new AppImage file) or "linux-x86_64-deb" otherwise (its package is a Debian package,
// installed with `pkexec dpkg -i`), else the fallback "linux-x86_64".
//
// Every failure is one of four kinds, each with its error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella_desktop::update {

enum class Failure {
  list,       // no valid release document, or no entry for this platform
  network,    // a request failed, or the download answered a status outside 200..299
  signature,  // the package's signature does not hold
  failed,     // every other kind
};

// "update_list", "update_network", "update_signature", "update_failed".
[[nodiscard]] std::string_view code_of(Failure failure);

// How the package is installed.
enum class Format { appimage, deb };

// Runs a program with arguments and waits; gives its exit status (non-zero when it cannot start).
using ProgramRunner = std::function<int(const std::vector<std::string>& argv)>;

struct Settings {
  std::string pubkey;                          // the update key
  std::string feed;                            // the one feed address
  std::string current;                         // the running version
  bool require_signed_version = true;
  std::chrono::milliseconds feed_limit{30000};  // the feed request only
  std::string ca_file;                         // empty: the system's trust store
  Format format = Format::deb;
  std::string target;                          // the AppImage file that is replaced (appimage)
  ProgramRunner run_program;                   // empty: started from the search path
};

// The settings of this program: the configured key, the built-in feed, the running version, and
// the format and target from APPIMAGE.
[[nodiscard]] Settings program_settings(std::string pubkey);

struct Update {
  std::string version;  // offered, as the feed gives it
  std::string current;  // running
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  Settings settings;  // what it was checked with
};

// Called for each piece of the package as it arrives: its length and the reply's Content-Length
// (none when missing or not a whole number).
using OnPiece = std::function<void(uint64_t length, std::optional<uint64_t> total)>;

class Updater {
 public:
  // Refuses a feed address that does not use HTTPS.
  static std::expected<Updater, Failure> build(Settings settings);

  // The newer release offered, or none.
  [[nodiscard]] std::expected<std::optional<Update>, Failure> check() const;

 private:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

// The whole package, its signature checked against the update key.
[[nodiscard]] std::expected<std::string, Failure> download(const Update& update, const OnPiece& on_piece);

// Verifies the package once more, then installs it.
[[nodiscard]] std::expected<void, Failure> install(const Update& update, const std::string& package);

// Semantic versions: none when `text` is not one.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
// Precedence: <0, 0, >0.
[[nodiscard]] int compare_versions(const Version& a, const Version& b);

}  // namespace corvella_desktop::update
