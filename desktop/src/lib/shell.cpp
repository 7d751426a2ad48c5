#include "desktop/src/lib/shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "desktop/src/config/config.h"
#include "desktop/src/lib/text.h"
#include "desktop/src/lib/tray.h"
#include "desktop/src/lib/window.h"

namespace corvella_desktop::lib {

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

std::string own_program_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// Starts this program again in place of the process; comes back only when that fails.
void start_again(const std::string& self, const std::vector<std::string>& args) {
  const char* appimage = std::getenv("APPIMAGE");
  std::string program = appimage && *appimage ? std::string(appimage) : self;
  if (program.empty()) return;
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Nothing of this run (the display, the session bus, the agent's pipes) passes to the next one:
  // an inherited bus connection would keep the application's name and make the new process a
  // second start.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "corvella-desktop: the program could not be started again: %s\n", std::strerror(errno));
}

}  // namespace

Shell::Shell() = default;

Shell::~Shell() {
  tray_.reset();
  window_.reset();
  if (app_) g_object_unref(app_);
}

std::expected<Autostart, std::string> Shell::autostart() const {
  auto folder = autostart_folder();
  if (!folder) return std::unexpected(folder.error());
  std::string program = own_program_path();
  if (program.empty()) return std::unexpected(std::string("the program's own path cannot be found"));
  return Autostart(*folder, std::string(config::product_name), program);
}

int Shell::run(const ShellOptions& options, ShellHooks hooks) {
  options_ = options;
  hooks_ = std::move(hooks);
  self_ = own_program_path();

  if (hooks_.start) {
    if (auto started = hooks_.start(*this); !started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
  }

  app_ = gtk_application_new(std::string(config::identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Single-instance guard: a second process finds the first on the session bus, hands it the
  // activation (which shows its window) and ends with status 0 before it made anything.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::fprintf(stderr, "the app could not start: %s\n", error ? error->message : "registration failed");
    g_clear_error(&error);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Running a remote application sends the activation to the primary one and comes back.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    return 0;
  }

  state_.manage(std::make_shared<Asking>());
  state_.manage(std::make_shared<Leaving>());
  if (hooks_.register_bodies) hooks_.register_bodies(*this, dispatcher_);

  g_signal_connect(app_, "activate", G_CALLBACK(&Shell::on_activate), this);
  // A stop signal takes the exit path of Quit, so the agent this program started is stopped too.
  // The handlers stay while the exit path runs: a second signal then changes nothing.
  std::vector<guint> stop_signals;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    stop_signals.push_back(g_unix_signal_add(signal, reinterpret_cast<GSourceFunc>(&Shell::on_stop_signal), this));
  g_application_hold(G_APPLICATION(app_));
  g_application_run(G_APPLICATION(app_), 0, nullptr);

  if (!failure_.empty()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", failure_.c_str());
    status_ = 1;
  }
  if (hooks_.exit) hooks_.exit(*this);
  for (guint source : stop_signals) g_source_remove(source);
  if (restart_.load() && failure_.empty()) start_again(self_, options_.args);
  return status_;
}

void Shell::on_activate(GtkApplication*, void* data) {
  auto* self = static_cast<Shell*>(data);
  if (self->window_) {
    // A later activation comes from a second start.
    self->show_main_window();
    return;
  }
  WindowOptions window{self->options_.page, self->options_.automation};
  self->window_ = std::make_unique<MainWindow>(self->app_, window, self->dispatcher_);
  if (auto done = self->setup(); !done) {
    self->failure_ = done.error();
    g_application_quit(G_APPLICATION(self->app_));
  }
}

std::expected<void, std::string> Shell::setup() {
  if (hooks_.setup) {
    if (auto done = hooks_.setup(*this); !done) return done;
  }
  auto tray = Tray::create(gui_, config::updater_pubkey().has_value(), window_->icon(),
                           [this](std::string_view id) { on_tray_menu(id); });
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  Tray* t = tray_.get();
  state_.manage(std::make_shared<StatusLine>([t](std::string text) { t->set_status_text(std::move(text)); }));
  state_.manage(std::make_shared<UpdateLine>([t](std::string text) { t->set_updates_text(std::move(text)); }));
  if (started_hidden(options_.args)) window_->hide();
  if (hooks_.loops) {
    if (auto done = hooks_.loops(*this); !done) return done;
  }
  return {};
}

void Shell::show_main_window() {
  if (window_) window_->show();
}

int Shell::on_stop_signal(void* data) {
  static_cast<Shell*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

void Shell::exit(int status) {
  gui_.post([this, status] {
    if (quitting_) return;  // the first request decides
    quitting_ = true;
    status_ = status;
    if (app_) {
      g_application_release(G_APPLICATION(app_));
      g_application_quit(G_APPLICATION(app_));
    }
  });
}

void Shell::restart() {
  restart_.store(true);
  exit(0);
}

void Shell::on_tray_menu(std::string_view id) {
  if (id == "open" || id == "updates") show_main_window();
  else if (id == "quit") exit(0);
}

}  // namespace corvella_desktop::lib
