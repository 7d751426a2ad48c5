// Linked into programs with "--wrap=__cxa_throw": every throw of the program's own code records
// its stack before it unwinds, so a crash report shows where the fault happened.
#include <typeinfo>

#include "agent/report/report.h"

extern "C" {

[[noreturn]] void __real___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  corvella_agent::report::note_throw(type);
  __real___cxa_throw(thrown, type, destroy);
}

}  // extern "C"
