// A model-file host for tests: serves one file the way a model hub does, over the double's HTTP(S),
// answering a "Range: bytes=N-" request with 206 and the rest of the file, or on demand misbehaving
// (ignoring the range, breaking off, holding the body back).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "testing/double/double.h"

namespace corvella_testing {

struct ModelFileOptions {
  bool honour_range = true;               // false: always 200 with the whole file
  std::optional<size_t> cut_after;        // send this many bytes of the body, then close
  std::function<void(size_t from)> before_body;  // runs before the headers are sent (may block)
  std::function<void(size_t at)> before_piece;   // runs before each streamed piece (may block)
  size_t piece = 64 * 1024;               // bytes per streamed piece
};

// A handler for `ServiceDouble::route("GET", path, ...)`.
Handler model_file(std::shared_ptr<const std::string> content, ModelFileOptions options = {});

// The SHA-256 of `data` in lower-case hexadecimal.
std::string sha256_hex(const std::string& data);

}  // namespace corvella_testing
