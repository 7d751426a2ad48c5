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
                                                               Handler handler) {
  auto api = load_api();
  if (!api) return std::unexpected(api.error());
  std::unique_ptr<Tray> tray(new Tray(gui, std::move(handler)));
  tray->api_ = *api;

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  tray->status_ = tray->add_item("status", std::string(starting_text).c_str(), false);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), gtk_separator_menu_item_new());
  tray->add_item("open", std::string(open_text).c_str(), true);
  tray->updates_ = tray->add_item("updates", std::string(updates_text).c_str(), updates_enabled);
  tray->add_item("quit", std::string(quit_text).c_str(), true);
  gtk_widget_show_all(tray->menu_);

  std::string folder;
  if (icon) {
    auto written = write_icon(icon);
    if (!written) return std::unexpected(written.error());
    folder = *written;
  }
  tray->indicator_ = tray->api_->make(std::string(tray_id).c_str(), icon ? icon_name : "", category_application_status);
  if (!tray->indicator_) return std::unexpected(std::string("the tray icon could not be made"));
  if (icon && tray->api_->set_icon_theme_path) tray->api_->set_icon_theme_path(tray->indicator_, folder.c_str());
  if (icon && tray->api_->set_icon_full)
    tray->api_->set_icon_full(tray->indicator_, icon_name, std::string(config::product_name).c_str());
  if (tray->api_->set_title) tray->api_->set_title(tray->indicator_, std::string(config::product_name).c_str());
  tray->api_->set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  tray->api_->set_status(tray->indicator_, status_active);
  return tray;
}

Tray::~Tray() {
  *alive_ = false;
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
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

void Tray::set_text(GtkWidget* item, std::string text) {
  gui_.post([alive = alive_, item, text = std::move(text)] {
    if (*alive) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
  });
}

void Tray::set_status_text(std::string text) { set_text(status_, std::move(text)); }
void Tray::set_updates_text(std::string text) { set_text(updates_, std::move(text)); }

}  // namespace corvella_desktop::lib
