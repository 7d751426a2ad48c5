// The user's folders as the desktop program finds them, and reading a small file whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvella_desktop::agent {

// $HOME when not empty, else the home folder of the user's account entry; none when neither.
[[nodiscard]] std::optional<std::filesystem::path> home_folder();
// $XDG_CONFIG_HOME when not empty and beginning with '/', else <home>/.config.
[[nodiscard]] std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME when not empty and beginning with '/', else <home>/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> data_home();

// The whole content of a file, or none when it cannot be opened or read (a folder included).
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace corvella_desktop::agent
