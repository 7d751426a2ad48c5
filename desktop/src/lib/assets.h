// The page assets embedded in the program (GResource, made at build time by desktop/tools): where
// they live, the page script's digest for the content security policy and the window icon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvella_desktop::lib {

struct AssetBundle {
  const char* prefix;          // resource path under which the page's files are stored
  const char* script_digest;   // "sha256-" and the Base64 SHA-256 of the page script
  const char* icon;            // resource path of the 32 x 32 window icon, or null
  void (*register_resources)();
};

// The page that corvella-desktop shows.
const AssetBundle& page_bundle();
// The bridge probe page; linked into the test build only.
const AssetBundle& probe_bundle();

// The media type served for an asset path, by its extension.
[[nodiscard]] std::string_view content_type_of(std::string_view path);

}  // namespace corvella_desktop::lib
