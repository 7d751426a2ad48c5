// The tray icon "main" with its menu, shown through libayatana-appindicator3 (or the older
// libappindicator3), which is loaded at run time: the program has no link-time dependency on it.
//
// Menu, in order: "status" ("Starting…", never enabled), a separator, "open" ("Open Corvella"),
// "updates" ("Check for updates…", enabled only when updates are configured), "quit" ("Quit").
// A chosen item calls the handler with the item's id on the GUI thread. The texts of "status" and
// "updates" can be set from any thread. A TrayKeeper has the icon made again (menu included, with
// the texts set so far) when the library failed to register it with a tray host that is there.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/tray_keeper.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace corvella_desktop::lib {

// The calls of the indicator library that the tray uses; filled by dlopen/dlsym.
struct IndicatorApi;

class Tray {
 public:
  using Handler = std::function<void(std::string_view id)>;

  // Makes the menu and the icon. `icon` may be null (no icon is set then). Fails when no indicator
  // library can be loaded or the icon cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(GuiQueue& gui, bool updates_enabled,
                                                                              GdkPixbuf* icon, Handler handler,
                                                                              TrayKeeperOptions keeper = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Any thread: the change is carried to the GUI thread.
  void set_status_text(std::string text);
  void set_updates_text(std::string text);

 private:
  Tray(GuiQueue& gui, Handler handler) : gui_(gui), handler_(std::move(handler)) {}
  // Makes the menu and the indicator, replacing the ones there were.
  bool make();
  void drop();
  bool registered() const;
  GtkWidget* add_item(const char* id, const char* text, bool enabled);
  void set_text(bool status, std::string text);
  static void on_activate(GtkWidget* item, void* self);
  static void on_host_appeared(void* bus, const char* name, const char* owner, void* self);
  static void on_host_vanished(void* bus, const char* name, void* self);

  GuiQueue& gui_;
  Handler handler_;
  const IndicatorApi* api_ = nullptr;
  bool updates_enabled_ = false;
  std::string icon_folder_;  // empty: no icon
  std::string status_text_;
  std::string updates_text_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* updates_ = nullptr;
  std::unique_ptr<TrayKeeper> keeper_;
  unsigned host_watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The texts of the menu.
inline constexpr std::string_view tray_id = "main";
inline constexpr std::string_view starting_text = "Starting\u2026";
inline constexpr std::string_view open_text = "Open Corvella";
inline constexpr std::string_view updates_text = "Check for updates\u2026";
inline constexpr std::string_view quit_text = "Quit";

}  // namespace corvella_desktop::lib
