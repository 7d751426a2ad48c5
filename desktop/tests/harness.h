// What the desktop program's end-to-end tests (and benchmarks) use to drive the real program under
// a private X server and session bus: the program's windows as the X server sees them, a stand-in
// tray host on the session bus, a WebDriver client for WebKitWebDriver and a loopback listener.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/process.h"

namespace corvella_desktop::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passed (a guard against a hung program, not a timing check).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s);

// A fresh HOME with its XDG folders, removed at the end.
struct Home {
  Home();
  ~Home();
  std::string path;
  std::string config() const { return path + "/config"; }
  // The environment a program gets: ours with HOME and the XDG folders replaced.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
};

// One top-level window of the X server.
struct XWindow {
  unsigned long id = 0;
  std::string title;
  int pid = 0;
  bool mapped = false;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

class XServer {
 public:
  XServer();   // connects to $DISPLAY
  ~XServer();
  bool connected() const { return display_ != nullptr; }
  std::vector<XWindow> windows(const std::string& title);
  // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
  void close(unsigned long window);
  // Saves the whole screen as a PNG with imagemagick's `import`.
  bool screenshot(const std::string& path);

 private:
  void* display_ = nullptr;
};

// A stand-in StatusNotifierWatcher (the tray host) on the session bus; records the items that
// register and lets tests read and click their menus.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  bool owned() const { return owned_; }
  // The bus name and object path of the first registered item, once there is one.
  std::optional<std::pair<std::string, std::string>> item();

  struct MenuItem {
    int id = 0;
    std::string label;
    std::string type;  // "separator" or empty
    bool enabled = true;
  };
  // The item's properties (Id, Title, Menu, ...) as text.
  std::map<std::string, std::string> properties();
  std::vector<MenuItem> menu();
  void click(int id);

  struct State;  // shared with the bus thread

 private:
  std::shared_ptr<State> state_;
  std::thread loop_;
  std::atomic<bool> owned_{false};
};

// A program started for a test, ended (SIGTERM, then SIGKILL) when the object goes.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const Home& home);
  ~Program();
  int pid() const { return process_.pid(); }
  std::optional<int> exit_status();  // once it has ended
  bool wait_exit(int& status, std::chrono::milliseconds limit = 60s);

 private:
  corvella_agent::common::Process process_;
};

struct HttpReply {
  long status = 0;
  std::string body;
};
HttpReply http(const std::string& method, const std::string& url, const std::string& body = "");

// One WebDriver session of WebKitWebDriver driving the test build of the program.
class WebDriver {
 public:
  WebDriver(const std::string& program, const std::vector<std::string>& args, const Home& home);
  ~WebDriver();
  bool started() const { return !session_.empty(); }
  const std::string& failure() const { return failure_; }
  // Runs `body` as an async function in the page; gives its result.
  nlohmann::json run(const std::string& body);
  // The page's address.
  std::string url();

 private:
  std::string base_;
  std::string session_;
  std::string failure_;
  std::unique_ptr<corvella_agent::common::Process> driver_;
};

// A TCP listener on 127.0.0.1 that counts connections and answers each with a plain 200.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  int connections() const { return count_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int free_port();

}  // namespace corvella_desktop::testing
