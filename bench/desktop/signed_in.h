// A signed-in desktop program for the benchmarks: a service double that accepts the sign-in and
// knows the account (and whatever routes the benchmark adds), with the sign-in made once through
// the page of the test build so that the token is in the run's keyring. CORVELLA_SERVER points at
// the double for every program started afterwards.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "desktop/tests/harness.h"
#include "testing/double/double.h"

namespace corvella_desktop::testing {

// Types a value into the labelled field the way React sees it.
inline const char* const page_helpers = R"(
  const type = (label, value) => {
    const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim().startsWith(label));
    const field = l.querySelector('input, textarea');
    const proto = field.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const buttonNamed = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
)";

struct SignedIn {
  corvella_testing::ServiceDouble server;
  bool ok = false;

  SignedIn(const Home& home, const std::function<void(corvella_testing::ServiceDouble&)>& routes) {
    sign_in(home, routes);
    // The test build holds the application's name on the bus until it has gone; a program started
    // before then would hand its start to it.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }

 private:
  void sign_in(const Home& home, const std::function<void(corvella_testing::ServiceDouble&)>& routes) {
    const std::string account =
        R"({"id":"acc-1","email":"ann@example.com","display_name":"Ann","confirmed":true})";
    server.route("POST", "/api/v1/sessions", [account](const corvella_testing::HttpRequest&) {
      return corvella_testing::HttpResponse::json(200, R"({"account":)" + account + R"(,"session_token":"tok-1"})");
    });
    server.route("GET", "/api/v1/me", [account](const corvella_testing::HttpRequest&) {
      return corvella_testing::HttpResponse::json(200, R"({"account":)" + account + "}");
    });
    routes(server);
    ::setenv("CORVELLA_SERVER", server.base_url().c_str(), 1);
    WebDriver page(CORVELLA_DESKTOP_TESTING, {"--automation"}, home);
    if (!page.started()) return;
    auto run = [&](const std::string& body) { return page.run(page_helpers + body); };
    eventually([&] { return run("return !!document.querySelector('main.gate form');") == nlohmann::json(true); });
    run(R"(type('Email', 'ann@example.com'); type('Password', 'correct horse');
           document.querySelector('form').requestSubmit();
           return 1;)");
    ok = eventually([&] { return run("return !!document.querySelector('main.shell');") == nlohmann::json(true); });
  }
};

}  // namespace corvella_desktop::testing
