// The root set built into the program: the Mozilla root program's CA certificates, joined at build
// time and embedded here byte for byte.
#include "desktop/src/api/roots.h"

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global corvella_desktop_roots_begin\n"
    "corvella_desktop_roots_begin:\n"
    ".incbin \"" CORVELLA_ROOTS_PEM "\"\n"
    ".global corvella_desktop_roots_end\n"
    "corvella_desktop_roots_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char corvella_desktop_roots_begin[];
extern "C" const char corvella_desktop_roots_end[];

namespace corvella_desktop::api {

std::string_view built_in_roots() {
  return std::string_view(corvella_desktop_roots_begin,
                          static_cast<size_t>(corvella_desktop_roots_end - corvella_desktop_roots_begin));
}

}  // namespace corvella_desktop::api
