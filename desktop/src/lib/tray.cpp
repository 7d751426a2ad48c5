#include "desktop/src/lib/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include "desktop/src/config/config.h"
#include "desktop/src/lib/text.h"

namespace corvella_desktop::lib {

// The indicator library's C interface as documented: an opaque indicator object made from an id,
// an icon name and a category, with a status, a menu, a title and an icon search folder.
struct IndicatorApi {
  void* (*make)(const char* id, const char* icon_name, int category);
  void (*set_status)(void* indicator, int status);
  void (*set_menu)(void* indicator, GtkMenu* menu);
  void (*set_title)(void* indicator, const char* title);
  void (*set_icon_theme_path)(void* indicator, const char* path);
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description);
};

namespace {

constexpr int category_application_status = 0;
constexpr int status_active = 1;
constexpr const char* icon_name = "corvella-tray";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

std::expected<const IndicatorApi*, std::string> load_api() {
  static IndicatorApi api{};
  static std::string failure;
  static bool tried = false;
  if (tried) {
    if (api.make) return &api;
    return std::unexpected(failure);
  }
  tried = true;
  void* lib = nullptr;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    const char* why = ::dlerror();
    failure += cat(failure.empty() ? "" : "; ", why ? why : name);
  }
  if (!lib) {
    failure = cat("no tray library could be loaded: ", failure);
    return std::unexpected(failure);
  }
  auto sym = [&](const char* name) { return ::dlsym(lib, name); };
  api.make = reinterpret_cast<decltype(api.make)>(sym("app_indicator_new"));
  api.set_status = reinterpret_cast<decltype(api.set_status)>(sym("app_indicator_set_status"));
  api.set_menu = reinterpret_cast<decltype(api.set_menu)>(sym("app_indicator_set_menu"));
  api.set_title = reinterpret_cast<decltype(api.set_title)>(sym("app_indicator_set_title"));
  api.set_icon_theme_path = reinterpret_cast<decltype(api.set_icon_theme_path)>(sym("app_indicator_set_icon_theme_path"));
  api.set_icon_full = reinterpret_cast<decltype(api.set_icon_full)>(sym("app_indicator_set_icon_full"));
  if (!api.make || !api.set_status || !api.set_menu) {
    api.make = nullptr;
    failure = "the tray library lacks the calls it needs";
    return std::unexpected(failure);
  }
  return &api;
}

// The icon is handed to the indicator as a file in a folder of its own.
std::expected<std::string, std::string> write_icon(GdkPixbuf* icon) {
  std::string dir = cat(g_get_user_runtime_dir(), "/", config::identifier, "-tray");
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::unexpected(cat("could not make ", dir));
  std::string path = cat(dir, "/", icon_name, ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, path.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(cat("could not write the tray icon: ", why));
  }
  return dir;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(GuiQueue& gui, bool updates_enabled, GdkPixbuf* icon,
                                                               Handler handler, TrayKeeperOptions keeper) {
  auto api = load_api();
  if (!api) return std::unexpected(api.error());
  std::unique_ptr<Tray> tray(new Tray(gui, std::move(handler)));
  tray->api_ = *api;
  tray->updates_enabled_ = updates_enabled;
  tray->status_text_ = std::string(starting_text);
  tray->updates_text_ = std::string(updates_text);
  if (icon) {
    auto written = write_icon(icon);
    if (!written) return std::unexpected(written.error());
    tray->icon_folder_ = *written;
  }
  if (!tray->make()) return std::unexpected(std::string("the tray icon could not be made"));

  Tray* self = tray.get();
  tray->keeper_ = std::make_unique<TrayKeeper>(
      keeper,
      [](std::chrono::milliseconds delay, std::function<void()> fn) {
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
              (*static_cast<std::function<void()>*>(data))();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      },
      [self] { return self->registered(); }, [self] { self->make(); });
  tray->host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       reinterpret_cast<GBusNameAppearedCallback>(&Tray::on_host_appeared),
                                       reinterpret_cast<GBusNameVanishedCallback>(&Tray::on_host_vanished), self,
                                       nullptr);
  return tray;
}

bool Tray::make() {
  drop();
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  status_ = add_item("status", status_text_.c_str(), false);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  add_item("open", std::string(open_text).c_str(), true);
  updates_ = add_item("updates", updates_text_.c_str(), updates_enabled_);
  add_item("quit", std::string(quit_text).c_str(), true);
  gtk_widget_show_all(menu_);

  bool with_icon = !icon_folder_.empty();
  indicator_ = api_->make(std::string(tray_id).c_str(), with_icon ? icon_name : "", category_application_status);
  if (!indicator_) return false;
  if (with_icon && api_->set_icon_theme_path) api_->set_icon_theme_path(indicator_, icon_folder_.c_str());
  if (with_icon && api_->set_icon_full)
    api_->set_icon_full(indicator_, icon_name, std::string(config::product_name).c_str());
  if (api_->set_title) api_->set_title(indicator_, std::string(config::product_name).c_str());
  api_->set_menu(indicator_, GTK_MENU(menu_));
  api_->set_status(indicator_, status_active);
  return true;
}

void Tray::drop() {
  if (indicator_) {
    // An indicator that missed its host may be held by a callback that never comes; disposing it
    // frees its place on the bus (object path, menu) for the one made next.
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
  }
  indicator_ = nullptr;
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = status_ = updates_ = nullptr;
}

// The indicator's "connected" property: it holds a tray host's registration.
bool Tray::registered() const {
  if (!indicator_ || !g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected")) return true;
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected;
}

void Tray::on_host_appeared(void*, const char*, const char*, void* self) {
  static_cast<Tray*>(self)->keeper_->host_appeared();
}

void Tray::on_host_vanished(void*, const char*, void* self) { static_cast<Tray*>(self)->keeper_->host_vanished(); }

Tray::~Tray() {
  *alive_ = false;
  if (host_watch_) g_bus_unwatch_name(host_watch_);
  keeper_.reset();
  drop();
}

GtkWidget* Tray::add_item(const char* id, const char* text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data_full(G_OBJECT(item), "corvella-id", g_strdup(id), g_free);
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect(item, "activate", G_CALLBACK(&Tray::on_activate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  return item;
}

void Tray::on_activate(GtkWidget* item, void* data) {
  auto* self = static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvella-id"));
  if (id && self->handler_) self->handler_(id);
}

void Tray::set_text(bool status, std::string text) {
  gui_.post([this, alive = alive_, status, text = std::move(text)] {
    if (!*alive) return;
    (status ? status_text_ : updates_text_) = text;
    GtkWidget* item = status ? status_ : updates_;
    if (item) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
  });
}

void Tray::set_status_text(std::string text) { set_text(true, std::move(text)); }
void Tray::set_updates_text(std::string text) { set_text(false, std::move(text)); }

}  // namespace corvella_desktop::lib
