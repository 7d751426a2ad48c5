// A command body's result as the page's answer: the record written by the record rules, null for a
// result that carries nothing, or the error record as the rejection.
#pragma once

#include <expected>
#include <type_traits>
#include <variant>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/records/record.h"

namespace corvella_desktop::lib {

template <class T, class E>
Outcome answer(const std::expected<T, E>& result) {
  if (!result) return std::unexpected(JsonText::raw(records::write(result.error())));
  if constexpr (std::is_same_v<T, std::monostate>) {
    return JsonText::raw("null");
  } else {
    return JsonText::raw(records::write(*result));
  }
}

}  // namespace corvella_desktop::lib
