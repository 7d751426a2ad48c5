#include "desktop/src/lib/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace corvella_desktop::lib {
namespace {

void default_hook(const Panic& panic) {
  std::string place = panic.file ? *panic.file + ":" + std::to_string(panic.line) : "an unknown place";
  std::fprintf(stderr, "corvella-desktop: panicked at %s: %s\n", place.c_str(),
               panic.message ? panic.message->c_str() : "a crash with no message");
}

std::mutex hook_mu;
PanicHook hook = default_hook;
std::terminate_handler previous_terminate = nullptr;
std::once_flag terminate_once;

// An exception that reaches std::terminate ends the process: report it as a panic first.
[[noreturn]] void on_terminate() {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    Panic panic;
    if (std::current_exception()) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (...) {
        panic = panic_of_current_exception();
      }
    }
    raise_panic(panic);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

PanicHook current_panic_hook() {
  std::lock_guard lock(hook_mu);
  return hook;
}

void set_panic_hook(PanicHook next) {
  std::call_once(terminate_once, [] { previous_terminate = std::set_terminate(on_terminate); });
  std::lock_guard lock(hook_mu);
  hook = next ? std::move(next) : PanicHook(default_hook);
}

void raise_panic(const Panic& panic) {
  PanicHook run = current_panic_hook();
  try {
    run(panic);
  } catch (...) {
    // A hook that fails must not turn one failure into two.
  }
}

Panic panic_of_current_exception() {
  Panic panic;
  try {
    throw;
  } catch (const std::exception& e) {
    panic.message = e.what();
  } catch (const std::string& s) {
    panic.message = s;
  } catch (const char* s) {
    if (s) panic.message = s;
  } catch (...) {
  }
  return panic;
}

}  // namespace corvella_desktop::lib
