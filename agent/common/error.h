// Errors of the agent are plain English sentences. A fixed sentence may be wrapped as
// "sentence: detail" and is still recognised as that error by callers (`Error::is`).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvella_agent::common {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  // The same fixed sentence with a detail after it.
  [[nodiscard]] static Error wrap(std::string_view sentence, std::string_view detail) {
    std::string t(sentence);
    if (!detail.empty()) {
      t += ": ";
      t += detail;
    }
    return Error(std::move(t));
  }
  // True when this error is `sentence`, bare or wrapped with a detail.
  [[nodiscard]] bool is(std::string_view sentence) const {
    return text == sentence || (text.size() > sentence.size() + 1 && text.starts_with(sentence) &&
                                text.compare(sentence.size(), 2, ": ") == 0);
  }
  const std::string& what() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

}  // namespace corvella_agent::common
