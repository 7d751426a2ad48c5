// Panics: failures that end the work they happen in. An exception that escapes a command body or a
// task, or that reaches std::terminate, is a panic. Every panic goes to the one panic hook of the
// process; the crash reporter puts its own hook in front of the one it finds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvella_desktop::lib {

struct Panic {
  std::optional<std::string> message;  // none when the payload is not a text
  std::optional<std::string> file;     // where it was raised, when known
  uint32_t line = 0;
};

using PanicHook = std::function<void(const Panic&)>;

// The hook installed now (the default writes one line to standard error).
[[nodiscard]] PanicHook current_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook for `panic`. Safe from any thread.
void raise_panic(const Panic& panic);
// Inside a catch block: the panic of the exception being handled (its what() for a std::exception).
[[nodiscard]] Panic panic_of_current_exception();

}  // namespace corvella_desktop::lib
