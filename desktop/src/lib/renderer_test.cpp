#include "desktop/src/lib/renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace corvella_desktop::lib {
namespace {

namespace fs = std::filesystem;

// A /dev/dri stand-in: a folder with a primary node only, one with a render node too, and a path
// that does not exist (no DRM at all, as in a container or a virtual machine without a GPU).
struct DriFolders {
  fs::path root;
  DriFolders() {
    std::string templ = (fs::temp_directory_path() / "corvella-dri-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    fs::create_directories(root / "card-only");
    std::ofstream(root / "card-only/card0");
    fs::create_directories(root / "render");
    std::ofstream(root / "render/card0");
    std::ofstream(root / "render/renderD128");
  }
  ~DriFolders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

EnvironmentLookup environment(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// Each case: the machine, what WebKit is told (the DMA-BUF renderer turned off or nothing), and
// whether the window's frames are then drawn by the processor.
TEST(Renderer, TheDmaBufRendererIsTurnedOffOnlyWhenGlIsDrawnInSoftwareAndTheUserChoseNothing) {
  DriFolders dri;
  struct Case {
    const char* what;
    const char* folder;
    std::map<std::string, std::string> env;
    bool off;
    bool processor;
  };
  const Case cases[] = {
      {"a GPU's render node", "render", {}, false, false},
      {"no DRM devices at all", "missing", {}, true, true},
      {"a display device without a render node", "card-only", {}, true, true},
      {"Mesa told to draw in software", "render", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
      {"Mesa told so in words", "render", {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, true, true},
      {"Mesa told not to", "render", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false, false},
      {"llvmpipe chosen", "render", {{"GALLIUM_DRIVER", "llvmpipe"}}, true, true},
      {"softpipe chosen", "render", {{"GALLIUM_DRIVER", "softpipe"}}, true, true},
      {"a hardware driver chosen", "render", {{"GALLIUM_DRIVER", "radeonsi"}}, false, false},
      {"no GPU, the user turned the renderer on", "missing", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, false, true},
      {"no GPU, the user turned it off already", "missing", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, false, true},
      {"no GPU, the user chose about compositing", "card-only", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false,
       true},
      {"a GPU, the DMA-BUF renderer turned off", "render", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, false, true},
      {"a GPU, compositing turned off", "render", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false, true},
      {"a GPU, both left on in so many words", "render",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false, false},
  };
  for (const auto& c : cases) {
    auto env = environment(c.env);
    std::string folder = (dri.root / c.folder).string();
    EXPECT_EQ(renderer_switch(env, folder),
              c.off ? std::optional<std::string>("WEBKIT_DISABLE_DMABUF_RENDERER") : std::nullopt)
        << c.what;
    EXPECT_EQ(frames_drawn_by_processor(env, folder), c.processor) << c.what;
  }
}

TEST(Renderer, ChoosingSetsTheSwitchForTheWebProcessesAndKeepsTheUsersValue) {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  choose_renderer();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  choose_renderer();
  const char* set = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (draws_in_software(environment({}), "/dev/dri") || std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    EXPECT_STREQ(set, "1");
  }
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

}  // namespace
}  // namespace corvella_desktop::lib
