// The desktop program's shell: start-up, the single-instance guard, the window "main", the tray,
// the setup step, the GUI event loop and the exit path. SIGTERM, SIGINT and SIGHUP (a session's
// log-out, Ctrl-C, a closed terminal) end the program the way the tray's Quit does.
//
// `run` builds everything in this order: the caller's start step (the service client and the
// session), the single-instance guard (a second start shows the running program's window and ends
// with status 0 before it makes a window, a tray or an agent supervisor), the managed state that
// exists from the start (`Asking`, `Leaving`), the command bodies, and then runs the event loop on
// the calling (main) thread. When the loop is ready the window is made and loads the page, then the
// setup step runs: the caller's setup (agent supervisor, settings, crash reporter), the tray with
// `StatusLine` and `UpdateLine`, hiding the window for "--hidden", then the caller's loops.
//
// Later parts plug in through ShellHooks; nothing here knows of the service or the agent.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/lib/assets.h"
#include "desktop/src/lib/autostart.h"
#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/gtk_queue.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/lib/task_pool.h"

typedef struct _GtkApplication GtkApplication;

namespace corvella_desktop::lib {

class MainWindow;
class Tray;
class Shell;

using Step = std::function<std::expected<void, std::string>(Shell&)>;

struct ShellHooks {
  // Before the application is built: the service client and the Session. An error ends the program
  // with that message.
  Step start;
  // Plugs the command bodies into the dispatcher.
  std::function<void(Shell&, Dispatcher&)> register_bodies;
  // Setup step, before the tray: agent supervisor, settings file, crash reporter.
  Step setup;
  // Setup step, after the tray and the start-at-login hide: the background loops.
  Step loops;
  // Exit path, on the GUI thread after the loop ended: stops the agent.
  std::function<void(Shell&)> exit;
};

struct ShellOptions {
  std::vector<std::string> args;   // the process's arguments after the program name
  const AssetBundle* page = nullptr;
  bool automation = false;         // test builds only (see MainWindow)
};

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the program; gives the process's exit status.
  int run(const ShellOptions& options, ShellHooks hooks);

  ManagedState& state() { return state_; }
  TaskPool& tasks() { return tasks_; }
  GuiQueue& gui() { return gui_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // GUI thread: the window "main" (after the loop became ready), or null.
  MainWindow* main_window() const { return window_.get(); }
  // GUI thread: show, unminimise and focus the window "main"; nothing when there is none.
  void show_main_window();
  // Any thread: ends the event loop; run() then gives `status`.
  void exit(int status);
  // Any thread: ends the event loop like exit(0); after the exit path, the program starts again
  // from its own executable (the AppImage when it runs as one) with the same arguments.
  void restart();
  // The tray's menu handler (GUI thread).
  void on_tray_menu(std::string_view id);

  // Start at login for this program: <config home>/autostart/Corvella.desktop.
  [[nodiscard]] std::expected<Autostart, std::string> autostart() const;

 private:
  static void on_activate(GtkApplication* app, void* self);
  static int on_stop_signal(void* self);
  std::expected<void, std::string> setup();

  ShellOptions options_;
  ShellHooks hooks_;
  ManagedState state_;
  GtkQueue gui_;
  TaskPool tasks_;
  Dispatcher dispatcher_{tasks_, gui_};
  GtkApplication* app_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  int status_ = 0;
  bool quitting_ = false;  // GUI thread: the loop was asked to end
  std::string failure_;
  std::atomic<bool> restart_{false};
  std::string self_;  // this program's file as it was at start
};

// True when any argument is exactly "--hidden" (whole argument, same bytes, valid text).
[[nodiscard]] bool started_hidden(const std::vector<std::string>& args);

// The program's own path (/proc/self/exe), or empty.
[[nodiscard]] std::string own_program_path();

}  // namespace corvella_desktop::lib
