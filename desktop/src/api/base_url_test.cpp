#include "desktop/src/api/base_url.h"

#include <gtest/gtest.h>

namespace corvella_desktop::api {
namespace {

TEST(BaseUrl, AcceptsOnlySafeServiceAddresses) {
  const std::string builtin(built_in_base_url);
  struct Row {
    std::optional<std::string> value;
    std::string want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, builtin},
      {"", builtin},
      {" \t\n", builtin},
      {"  https://api.example.org///  ", "https://api.example.org"},
      {"\xc2\xa0https://api.example.org/base/\xe2\x80\x83", "https://api.example.org/base"},
      {"HTTPS://Api.Example.org", "HTTPS://Api.Example.org"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:8080/", "http://LOCALHOST:8080"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"http://127.1:4000", "http://127.1:4000"},
      {"http://[::1]:4000", "http://[::1]:4000"},
      {"http://192.168.1.10", builtin},
      {"http://example.org", builtin},
      {"http://localhost.example.org", builtin},
      {"https://user@api.example.org", builtin},
      {"https://user:pw@api.example.org", builtin},
      {"https://:pw@api.example.org", builtin},
      {"ftp://api.example.org", builtin},
      {"file:///etc/passwd", builtin},
      {"https://", builtin},
      {"api.example.org", builtin},
      {"not a url", builtin},
      {"https://api.example.org\xff", builtin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    EXPECT_EQ(service_base_url(row.value), row.want);
  }
}

TEST(BaseUrl, ApiBaseAndServerUrl) {
  EXPECT_EQ(api_base_of("https://api.example.org"), "https://api.example.org/api/v1");
  EXPECT_EQ(api_base_of("https://api.example.org//"), "https://api.example.org/api/v1");
  EXPECT_EQ(server_url("https://api.example.org/base/api/v1"), "https://api.example.org/base");
  EXPECT_EQ(server_url(api_base_of("https://x.org/api/v1")), "https://x.org");
}

}  // namespace
}  // namespace corvella_desktop::api
