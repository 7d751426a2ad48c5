#include "agent/access/relay_frame.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace corvella_agent::access {

using json = nlohmann::json;

std::optional<RelayFrame> read_relay_frame(const std::string& text) {
  try {
    auto v = json::parse(text);
    if (!v.is_object()) return std::nullopt;
    RelayFrame f;
    auto text_of = [&](const char* k) -> std::string {
      if (!v.contains(k) || v[k].is_null()) return "";
      return v[k].get<std::string>();
    };
    f.t = text_of("t");
    if (v.contains("id") && !v["id"].is_null()) {
      // A whole number that fits; a fraction or a number out of range does not read.
      const json& id = v["id"];
      if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX))
        return std::nullopt;
      f.id = id.get<int64_t>();
    }
    f.method = text_of("method");
    f.path = text_of("path");
    f.body = text_of("body");
    f.data = text_of("data");
    if (v.contains("bin") && !v["bin"].is_null()) f.bin = v["bin"].get<bool>();
    if (v.contains("headers") && v["headers"].is_array())
      for (auto& h : v["headers"])
        if (h.is_array() && h.size() == 2) f.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    if (v.contains("protocols") && v["protocols"].is_array())
      for (auto& p : v["protocols"]) f.protocols.push_back(p.get<std::string>());
    return f;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvella_agent::access
