// The application configuration of corvella-desktop: names, version, identifier, the window "main",
// the page's content security policy and the updater's settings. Everything here is fixed when the
// program is built; nothing is read from a file or changed at run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvella_desktop::config {

inline constexpr std::string_view product_name = "Corvella";
inline constexpr std::string_view version = "0.2.0";
// Names the application data folder (settings.json) and the keyring entry's service.
inline constexpr std::string_view identifier = "app.corvella.desktop";
inline constexpr std::string_view description = "Corvella desktop app";
inline constexpr std::string_view program_file = "corvella-desktop";
// The agent program shipped beside the desktop program.
inline constexpr std::string_view agent_program = "corvella-agent";

// The one window the configuration declares.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Corvella";
  std::string_view start_page = "/index.html";
  int width = 1040;
  int height = 720;
  int min_width = 400;
  int min_height = 520;
};
inline constexpr WindowConfig main_window{};

// The page's policy as configured. Scripts and every other resource come only from the embedded
// assets; the page can open no network connection of its own (the bridge is not a network
// connection, so nothing is added to connect-src).
inline constexpr std::string_view base_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

// The policy sent with every asset: the configured one plus the page script's digest
// ("sha256-" and the Base64 SHA-256 of the script) as a hash source of script-src.
[[nodiscard]] std::string content_security_policy(std::string_view script_digest);

// The updater's entry of the configuration: {"endpoints": [], "requireSignedVersion": true} and
// "pubkey" when the build was given an update key (CORVELLA_UPDATE_PUBKEY); without one updates
// are off.
[[nodiscard]] const nlohmann::json& updater_settings();

// The update key: "pubkey" of `updater` trimmed of white space; none when it is missing, not a text
// or blank.
[[nodiscard]] std::optional<std::string> updater_pubkey(const nlohmann::json& updater);
[[nodiscard]] std::optional<std::string> updater_pubkey();

}  // namespace corvella_desktop::config
