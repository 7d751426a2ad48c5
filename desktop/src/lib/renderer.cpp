#include "desktop/src/lib/renderer.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvella_desktop::lib {
namespace {

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Mesa's reading of a yes/no variable.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = lower(*value);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

bool has_render_node(const std::string& dri_folder) {
  DIR* dir = opendir(dri_folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.starts_with("renderD") && access((dri_folder + "/" + name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
}

// WebKit reads its switches as on unless they are "0".
bool switched_on(const std::optional<std::string>& value) { return value && *value != "0"; }

}  // namespace

bool draws_in_software(const EnvironmentLookup& env, const std::string& dri_folder) {
  if (truthy(env("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (auto driver = env("GALLIUM_DRIVER")) {
    std::string d = lower(*driver);
    if (d == "llvmpipe" || d == "softpipe" || d == "swr") return true;
  }
  return !has_render_node(dri_folder);
}

std::optional<std::string> renderer_switch(const EnvironmentLookup& env, const std::string& dri_folder) {
  if (env("WEBKIT_DISABLE_DMABUF_RENDERER") || env("WEBKIT_DISABLE_COMPOSITING_MODE")) return std::nullopt;
  if (!draws_in_software(env, dri_folder)) return std::nullopt;
  return "WEBKIT_DISABLE_DMABUF_RENDERER";
}

bool frames_drawn_by_processor(const EnvironmentLookup& env, const std::string& dri_folder) {
  return switched_on(env("WEBKIT_DISABLE_DMABUF_RENDERER")) || switched_on(env("WEBKIT_DISABLE_COMPOSITING_MODE")) ||
         draws_in_software(env, dri_folder);
}

bool frames_drawn_by_processor() { return frames_drawn_by_processor(process_environment(), "/dev/dri"); }

void choose_renderer() {
  if (auto name = renderer_switch(process_environment(), "/dev/dri")) setenv(name->c_str(), "1", 0);
}

}  // namespace corvella_desktop::lib
