#include "desktop/src/lib/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "desktop/src/config/config.h"
#include "desktop/src/lib/renderer.h"
#include "desktop/src/lib/text.h"

namespace corvella_desktop::lib {
namespace {

using json = nlohmann::json;

constexpr const char* handler_name = "corvella";

std::string page_url(std::string_view path) { return cat(page_origin, path); }

void reply_text(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
  JSCValue* value = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// An XDG base folder: the variable's value when it is an absolute path, else <home>/<fallback>.
std::string base_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return cat(home && *home ? home : g_get_home_dir(), "/", fallback);
}

}  // namespace

WebViewFolders web_view_folders() {
  std::string id(config::identifier);
  return {cat(base_folder("XDG_DATA_HOME", ".local/share"), "/", id, "/webview"),
          cat(base_folder("XDG_CACHE_HOME", ".cache"), "/", id, "/webview")};
}

bool is_page_uri(std::string_view uri) {
  std::string prefix = cat(page_origin, "/");
  return uri.starts_with(prefix);
}

std::string_view content_type_of(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

MainWindow::MainWindow(GtkApplication* app, const WindowOptions& options, Dispatcher& dispatcher)
    : options_(options), dispatcher_(dispatcher) {
  const AssetBundle& page = *options_.page;
  if (page.register_resources) page.register_resources();
  policy_ = config::content_security_policy(page.script_digest);

  WebViewFolders folders = web_view_folders();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(
      context_, std::string(asset_scheme).c_str(),
      reinterpret_cast<WebKitURISchemeRequestCallback>(&MainWindow::on_scheme_request), this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(asset_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(asset_scheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&MainWindow::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::corvella", G_CALLBACK(&MainWindow::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
  if (frames_drawn_by_processor()) {
    // Told before the page's own script runs: its endless motion then stays still.
    WebKitUserScript* drawing = webkit_user_script_new(
        "document.documentElement.dataset.drawing = 'software';", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, drawing);
    webkit_user_script_unref(drawing);
  }

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&MainWindow::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&MainWindow::on_web_process_ended), this);

  const auto& cfg = config::main_window;
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, std::string(cfg.title).c_str());
  gtk_window_set_default_size(window_, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (page.icon) {
    icon_ = gdk_pixbuf_new_from_resource(page.icon, nullptr);
    if (icon_) gtk_window_set_icon(window_, icon_);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, page_url(cfg.start_page).c_str());
}

MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (view_ && !gtk_widget_get_parent(GTK_WIDGET(view_))) {
    // Taken out of the window after its web process kept ending, and held here since.
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
  if (icon_) g_object_unref(icon_);
  if (context_) g_object_unref(context_);
}

void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

// --- asset scheme ---

void MainWindow::on_scheme_request(void* raw, void* data) {
  auto* self = static_cast<MainWindow*>(data);
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  std::string path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (path.empty() || path == "/") path = std::string(config::main_window.start_page);
  GBytes* bytes = nullptr;
  if (uri != nullptr && is_page_uri(uri) && path.find("..") == std::string::npos)
    bytes = g_resources_lookup_data(cat(self->options_.page->prefix, path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  int status = bytes ? 200 : 404;
  if (!bytes) bytes = g_bytes_new_static("", 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(
      response, status == 200 ? std::string(content_type_of(path)).c_str() : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", self->policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- bridge ---

int MainWindow::on_message(void*, void* raw_value, void* raw_reply, void* data) {
  auto* self = static_cast<MainWindow*>(data);
  auto* value = static_cast<JSCValue*>(raw_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (uri == nullptr || !is_page_uri(uri)) {
    webkit_script_message_reply_return_error_message(reply, "the bridge answers only the embedded page");
    return TRUE;
  }
  json call;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "a command call names a command");
    return TRUE;
  }
  std::string name = call["cmd"].get<std::string>();
  json args = call.contains("args") ? call["args"] : json::object();

  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  self->dispatcher_.dispatch(name, args, self, [self, reply, ctx](Outcome outcome) {
    // The answer comes after every channel message its command sent.
    self->push_.flush();
    std::string wire = outcome ? cat("{\"ok\":", outcome->text, "}") : cat("{\"err\":", outcome.error().text, "}");
    reply_text(reply, ctx, wire);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
  return TRUE;
}

void MainWindow::message(uint64_t channel, uint64_t index, const std::string& json_text) {
  push_.message(channel, index, json_text);
}

void MainWindow::end(uint64_t channel, uint64_t count) { push_.end(channel, count); }

void MainWindow::run_script(const std::string& script, std::function<void()> done) {
  auto* after = new std::function<void()>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* after = static_cast<std::function<void()>*>(data);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
          g_object_unref(value);
        (*after)();
        delete after;
      },
      after);
}

// --- navigation and windows ---

int MainWindow::on_decide_policy(void*, void* raw_decision, int type, void*) {
  auto* decision = static_cast<WebKitPolicyDecision*>(raw_decision);
  switch (static_cast<WebKitPolicyDecisionType>(type)) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri != nullptr && is_page_uri(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* MainWindow::on_create(void*, void*, void*) { return nullptr; }

void MainWindow::on_web_process_ended(void*, int, void* data) {
  // A crash, the memory limit or a kill: the view keeps its last frame and nothing more happens
  // unless the page is loaded again, which starts a new web process.
  auto* self = static_cast<MainWindow*>(data);
  self->push_.reset();
  auto now = std::chrono::steady_clock::now();
  while (!self->reloads_.empty() && now - self->reloads_.front() >= self->options_.reload_period)
    self->reloads_.pop_front();
  if (static_cast<int>(self->reloads_.size()) < self->options_.reloads) {
    self->reloads_.push_back(now);
    const char* uri = webkit_web_view_get_uri(self->view_);
    std::string again = uri && is_page_uri(uri) ? std::string(uri) : page_url(config::main_window.start_page);
    webkit_web_view_load_uri(self->view_, again.c_str());
    return;
  }
  // It keeps ending: say so in the window in place of the frozen page. The view is kept (the
  // bridge and the automation hold it) but taken out of the window.
  GtkWidget* view = GTK_WIDGET(self->view_);
  if (gtk_widget_get_parent(view) != GTK_WIDGET(self->window_)) return;
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(self->window_), view);
  GtkWidget* label = gtk_label_new(std::string(page_lost_text).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  gtk_container_add(GTK_CONTAINER(self->window_), label);
  gtk_widget_show(label);
}

int MainWindow::on_delete(void*, void*, void* data) {
  // Closing only hides the window: the program goes on in the tray.
  static_cast<MainWindow*>(data)->hide();
  return TRUE;
}

// --- automation (test builds only) ---

void MainWindow::on_automation_started(void*, void* raw_session, void* data) {
  auto* session = static_cast<WebKitAutomationSession*>(raw_session);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::product_name).c_str());
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&MainWindow::on_automation_view), data);
}

WebKitWebView* MainWindow::on_automation_view(void*, void* data) {
  auto* self = static_cast<MainWindow*>(data);
  // The one window is the one browsing context.
  if (self->automation_view_given_) return nullptr;
  self->automation_view_given_ = true;
  self->show();
  return self->view_;
}

}  // namespace corvella_desktop::lib
