// Taking Corvella's own folders off this computer, as uninstall does: which folders they are, the
// guard that every removal passes (only a folder with one of our own names, inside one of the
// user's base folders), and the removal that can spare one path inside it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/records/about.h"

namespace corvella_desktop::pairing {

namespace fs = std::filesystem;

// The folders of this user that uninstall deals with.
struct OwnFolders {
  fs::path agent;                 // <config home>/corvella
  fs::path models;                // <data home>/corvella/models
  std::vector<fs::path> app;      // config, data, local data, cache and log folder of the app
  std::vector<fs::path> bases;    // <config home>, <data home>, local data home, <cache home>
};

// The folders from the environment: <config home> is $XDG_CONFIG_HOME when it begins with '/',
// else <home>/.config; <data home> likewise from $XDG_DATA_HOME and .local/share, <cache home> from
// $XDG_CACHE_HOME and .cache; <home> is $HOME when not empty, else the account's home folder.
// None when <config home> or <data home> cannot be had.
std::optional<OwnFolders> own_folders(std::string_view identifier);

// The path's components: the root as "/", then each name; empty names and "." are passed over.
std::vector<std::string> components(const fs::path& path);

// Whether `inner` lies strictly inside `outer`, compared by components.
bool strictly_inside(const fs::path& inner, const fs::path& outer);

// Removes `path` (a folder with everything in it, or whatever else it is; links are removed, not
// followed); a missing path counts as removed. With `spared` lying strictly inside a folder `path`
// and existing, that path and the folders on the way to it stay. The system's error text on
// failure.
std::expected<void, std::string> remove_all_but(const fs::path& path, const std::optional<fs::path>& spared);

// The guard in front of every folder removal, then the removal, with its outcome in `report`:
// `label` added to `removed` once, or an entry in `failed`.
void remove_own_folder(const std::vector<fs::path>& bases, std::string_view identifier, const std::string& label,
                       const fs::path& path, const std::optional<fs::path>& spared, records::UninstallReport& report);

// The program file when it runs as an AppImage: $APPIMAGE set to an absolute path of an existing
// regular file (links followed) whose extension is "AppImage" in any case. Else none.
std::optional<fs::path> appimage_file(const char* appimage);

}  // namespace corvella_desktop::pairing
