#include "desktop/tests/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace corvella_desktop::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// --- Home ---

Home::Home() {
  std::string templ = (fs::temp_directory_path() / "corvella-desktop-XXXXXX").string();
  path = ::mkdtemp(templ.data());
  for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directories(path + "/" + sub);
  fs::permissions(path + "/run", fs::perms::owner_all);
}

Home::~Home() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<std::string> Home::environment(const std::vector<std::string>& extra) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = path;
  env["XDG_CONFIG_HOME"] = path + "/config";
  env["XDG_DATA_HOME"] = path + "/data";
  env["XDG_CACHE_HOME"] = path + "/cache";
  env["XDG_RUNTIME_DIR"] = path + "/run";
  env["NO_AT_BRIDGE"] = "1";
  for (const auto& kv : extra) {
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// --- X server ---

// Windows come and go while the tests look at them: a request about a window that has just gone
// fails, and that is not an error of the test.
static int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

XServer::XServer() {
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(nullptr);
}
XServer::~XServer() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<XWindow> XServer::windows(const std::string& title) {
  std::vector<XWindow> out;
  auto* d = static_cast<Display*>(display_);
  if (!d) return out;
  XSync(d, False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < n; ++i) {
    XWindow w;
    w.id = children[i];
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = nullptr;
    if (XGetWindowProperty(d, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after, &prop) ==
            Success && prop) {
      w.title.assign(reinterpret_cast<char*>(prop), items);
      XFree(prop);
    }
    if (w.title != title) continue;
    prop = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &prop) ==
            Success && prop) {
      if (items == 1) w.pid = static_cast<int>(*reinterpret_cast<unsigned long*>(prop));
      XFree(prop);
    }
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, children[i], &attrs)) {
      w.mapped = attrs.map_state == IsViewable;
      w.width = attrs.width;
      w.height = attrs.height;
    }
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
      w.min_width = hints.min_width;
      w.min_height = hints.min_height;
    }
    out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

void XServer::close(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
}

bool XServer::screenshot(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  corvella_agent::common::Command cmd;
  cmd.argv = {"import", "-window", "root", path};
  auto out = corvella_agent::common::run(cmd, corvella_agent::common::Context::background(), 60s);
  return out && out->exit_code == 0 && fs::exists(path);
}

// --- tray host ---

namespace {

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

struct TrayHost::State {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> item;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
};

static void watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<TrayHost::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::string s = service ? service : "";
    std::pair<std::string, std::string> where =
        !s.empty() && s[0] == '/' ? std::pair{std::string(sender), s} : std::pair{s, std::string("/StatusNotifierItem")};
    std::lock_guard lock(state->mu);
    if (!state->item) state->item = where;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

static GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                  gpointer data) {
  auto* state = static_cast<TrayHost::State*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mu);
  if (state->item) g_variant_builder_add(&b, "s", (state->item->first + state->item->second).c_str());
  return g_variant_builder_end(&b);
}

TrayHost::TrayHost() : state_(std::make_shared<State>()) {
  // Shared with the thread: it outlives this constructor when the bus is slow to answer.
  auto ready = std::make_shared<std::atomic<int>>(0);
  loop_ = std::thread([this, ready] {
    auto state = state_;
    state->context = g_main_context_new();
    g_main_context_push_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    GError* error = nullptr;
    state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!state->bus) {
      g_clear_error(&error);
      *ready = -1;
      g_main_context_pop_thread_default(state->context);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
    g_dbus_connection_register_object(state->bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, state.get(),
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    owned_ = result == 1;
    *ready = 1;
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  eventually([&] { return ready->load() != 0; }, 30s);
}

TrayHost::~TrayHost() {
  if (state_->loop) {
    g_main_loop_quit(state_->loop);
    g_main_context_wakeup(state_->context);
  }
  if (loop_.joinable()) loop_.join();
  if (state_->bus) g_object_unref(state_->bus);
  if (state_->loop) g_main_loop_unref(state_->loop);
  if (state_->context) g_main_context_unref(state_->context);
}

std::optional<std::pair<std::string, std::string>> TrayHost::item() {
  std::lock_guard lock(state_->mu);
  return state_->item;
}

std::map<std::string, std::string> TrayHost::properties() {
  std::map<std::string, std::string> out;
  auto where = item();
  if (!where || !state_->bus) return out;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, where->first.c_str(), where->second.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{sv})", &iter);
  const char* key;
  GVariant* value;
  while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
      out[key] = g_variant_get_string(value, nullptr);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

std::vector<TrayHost::MenuItem> TrayHost::menu() {
  std::vector<MenuItem> out;
  auto where = item();
  auto props = properties();
  if (!where || !props.contains("Menu")) return out;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, where->first.c_str(), props["Menu"].c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem m;
    g_variant_get_child(child, 0, "i", &m.id);
    GVariant* props_v = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props_v);
    const char* s = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &s)) m.label = s;
    if (g_variant_dict_lookup(&dict, "type", "&s", &s)) m.type = s;
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) m.enabled = enabled;
    gboolean visible = TRUE;
    g_variant_dict_lookup(&dict, "visible", "b", &visible);
    g_variant_dict_clear(&dict);
    g_variant_unref(props_v);
    g_variant_unref(child);
    g_variant_unref(boxed);
    if (visible) out.push_back(m);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

void TrayHost::click(int id) {
  auto where = item();
  auto props = properties();
  if (!where || !props.contains("Menu")) return;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, where->first.c_str(), props["Menu"].c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// --- programs ---

Program::Program(const std::string& path, const std::vector<std::string>& args, const Home& home) {
  corvella_agent::common::Command cmd;
  cmd.argv = {path};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = home.environment();
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto started = corvella_agent::common::Process::start(cmd);
  if (started) process_ = std::move(*started);
}

Program::~Program() {
  if (process_.running()) process_.stop(5s);
}

std::optional<int> Program::exit_status() { return process_.poll(); }

bool Program::wait_exit(int& status, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto s = process_.poll();
        if (s) status = *s;
        return s.has_value();
      },
      limit);
}

// --- HTTP and WebDriver ---

static size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

HttpReply http(const std::string& method, const std::string& url, const std::string& body) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

WebDriver::WebDriver(const std::string& program, const std::vector<std::string>& args, const Home& home) {
  std::string driver = corvella_agent::common::look_path("WebKitWebDriver");
  if (driver.empty()) {
    failure_ = "WebKitWebDriver is not installed";
    return;
  }
  int port = free_port();
  base_ = "http://127.0.0.1:" + std::to_string(port);
  corvella_agent::common::Command cmd;
  cmd.argv = {driver, "--port=" + std::to_string(port)};
  cmd.env = home.environment();
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto started = corvella_agent::common::Process::start(cmd);
  if (!started) {
    failure_ = started.error().text;
    return;
  }
  driver_ = std::make_unique<corvella_agent::common::Process>(std::move(*started));
  if (!eventually([&] { return http("GET", base_ + "/status").status == 200; }, 30s)) {
    failure_ = "WebKitWebDriver did not answer";
    return;
  }
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
  auto reply = http("POST", base_ + "/session", caps.dump());
  auto answer = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !answer.contains("value") || !answer["value"].contains("sessionId")) {
    failure_ = "no WebDriver session: " + reply.body;
    return;
  }
  session_ = answer["value"]["sessionId"].get<std::string>();
}

WebDriver::~WebDriver() {
  if (!session_.empty()) http("DELETE", base_ + "/session/" + session_);
  if (driver_) driver_->stop(5s);
}

json WebDriver::run(const std::string& body) {
  std::string script =
      "const done = arguments[arguments.length - 1];"
      "(async () => {" + body + "})().then(done, (e) => done({thrown: String(e)}));";
  auto reply = http("POST", base_ + "/session/" + session_ + "/execute/async",
                    json{{"script", script}, {"args", json::array()}}.dump());
  auto answer = json::parse(reply.body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("value")) return json{{"webdriver", reply.body}};
  return answer["value"];
}

std::string WebDriver::url() {
  auto reply = http("GET", base_ + "/session/" + session_ + "/url");
  auto answer = json::parse(reply.body, nullptr, false);
  if (answer.is_discarded() || !answer["value"].is_string()) return {};
  return answer["value"].get<std::string>();
}

// --- listener ---

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      if (stop_) {
        ::close(c);
        break;
      }
      ++count_;
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok";
      (void)::write(c, answer, sizeof answer - 1);
      ::close(c);
    }
  });
}

Listener::~Listener() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvella_desktop::testing
