// The window "main" with its web view, the asset scheme that serves the embedded page and the
// bridge between the page and the dispatcher.
//
// The page is served on corvella://localhost/ (registered as secure and CORS-enabled) with the
// content security policy as a response header. Navigation anywhere else and new windows are
// refused. The bridge is the script message handler "corvella": it answers only pages of the asset
// scheme, and only the program's own commands (the dispatcher's table) are reachable through it.
//
// GUI thread only.
#pragma once

#include <chrono>
#include <deque>
#include <string>

#include "desktop/src/lib/assets.h"
#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/page_push.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkPixbuf GdkPixbuf;

namespace corvella_desktop::lib {

inline constexpr std::string_view asset_scheme = "corvella";
inline constexpr std::string_view page_origin = "corvella://localhost";

struct WindowOptions {
  const AssetBundle* page = nullptr;
  // Test builds only: let WebDriver (WebKitWebDriver) drive this window's web view.
  bool automation = false;
  // When the page's web process ends, the page is loaded again, at most `reloads` times within
  // `reload_period`; after that the window shows a sentence in place of the page.
  int reloads = 3;
  std::chrono::milliseconds reload_period{60'000};
};

// The sentence the window shows when the page's web process keeps ending.
inline constexpr std::string_view page_lost_text =
    "The page stopped working and could not be opened again. Quit Corvella from its tray icon and start it again.";

// The web view's own data and cache folders: <data home>/<identifier>/webview and
// <cache home>/<identifier>/webview, so that they go with the application's other folders.
struct WebViewFolders {
  std::string data;
  std::string cache;
};
[[nodiscard]] WebViewFolders web_view_folders();

class MainWindow : private ChannelSink {
 public:
  MainWindow(GtkApplication* app, const WindowOptions& options, Dispatcher& dispatcher);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The window icon made from the embedded icon, or null.
  GdkPixbuf* icon() const { return icon_; }

  // Show, then unminimise, then focus; each step runs whatever the one before did.
  void show();
  void hide();

 private:
  void message(uint64_t channel, uint64_t index, const std::string& json_text) override;
  void end(uint64_t channel, uint64_t count) override;
  void run_script(const std::string& script, std::function<void()> done);

  static void on_scheme_request(void* request, void* self);
  static int on_message(void* manager, void* value, void* reply, void* self);
  static int on_decide_policy(void* view, void* decision, int type, void* self);
  static GtkWidget* on_create(void* view, void* action, void* self);
  static void on_web_process_ended(void* view, int reason, void* self);
  static int on_delete(void* widget, void* event, void* self);
  static void on_automation_started(void* context, void* session, void* self);
  static WebKitWebView* on_automation_view(void* session, void* self);

  WindowOptions options_;
  Dispatcher& dispatcher_;
  std::string policy_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  bool automation_view_given_ = false;
  std::deque<std::chrono::steady_clock::time_point> reloads_;  // recent reloads after an ended web process
  // Channel traffic, batched while the page is busy with the last batch.
  PagePush push_{[this](const std::string& script, std::function<void()> done) { run_script(script, std::move(done)); }};
};

// True when `uri` is a page of the asset scheme.
[[nodiscard]] bool is_page_uri(std::string_view uri);

}  // namespace corvella_desktop::lib
