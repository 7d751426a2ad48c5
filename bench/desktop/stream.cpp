// A 16 MiB streamed answer through the real page in the real window; run under
// desktop/tests/session.sh. The signed-in program asks its drune's model, whose answer (from the
// service double) arrives as 4 KiB pieces, about 1 MiB a second, up to 16 MiB. The page's frames are
// timed by a requestAnimationFrame loop inside the page; once 12 MiB are shown, "Stop" is clicked
// and the time until the page shows its stopped state (the Ask button back) is taken.
// Figures: the longest frame while the answer streams, the frames drawn, and Stop to stopped.
// Goal: the page stays fluid (longest frame well under 100 ms) and Stop acts at once.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/desktop/signed_in.h"
#include "testing/keyring/private_bus.h"

using namespace corvella_desktop::testing;
using json = nlohmann::json;

namespace {

constexpr size_t piece_chars = 4096;
constexpr size_t answer_chars = 16u << 20;
constexpr size_t stop_at_chars = 12u << 20;
constexpr auto pause_between_pieces = std::chrono::milliseconds(4);

// One piece of the answer as a server-sent event: 64 lines of 63 letters each.
std::string piece_event() {
  std::string content;
  for (size_t i = 0; content.size() < piece_chars; ++i) {
    content += std::string(63, static_cast<char>('a' + i % 26));
    content += "\\n";
    if (content.size() >= piece_chars) break;
  }
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

void routes(corvella_testing::ServiceDouble& server) {
  server.route("GET", "/api/v1/drunes/d1/hosting", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(200, R"({"catalogue":[],"machines":[]})");
  });
  server.route("GET", "/api/v1/drunes/d1/models", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(200, R"({"models":[{"name":"llama-3","machines":["dev-2"]}]})");
  });
  server.route("POST", "/api/v1/drunes/d1/chat/completions", [](const corvella_testing::HttpRequest&) {
    corvella_testing::HttpResponse r;
    r.content_type = "text/event-stream";
    r.stream = [](corvella_testing::BodyWriter& out) {
      const std::string event = piece_event();
      for (size_t sent = 0; sent < answer_chars; sent += piece_chars) {
        if (!out.write(event)) return;
        std::this_thread::sleep_for(pause_between_pieces);
      }
      out.write("data: [DONE]\n\n");
    };
    return r;
  });
}

}  // namespace

int main() {
  corvella_testing::PrivateBus bus(true);
  if (!bus.trouble().empty()) {
    std::fprintf(stderr, "no Secret Service: %s\n", bus.trouble().c_str());
    return 1;
  }
  XServer x;
  if (!x.connected()) {
    std::fprintf(stderr, "no X server: run under desktop/tests/session.sh\n");
    return 1;
  }
  Home home;
  SignedIn signed_in(home, routes);
  if (!signed_in.ok) {
    std::fprintf(stderr, "the sign-in through the page did not finish\n");
    return 1;
  }
  std::filesystem::create_directories(home.path + "/data/app.corvella.desktop");
  std::ofstream(home.path + "/data/app.corvella.desktop/settings.json") << R"({"drune":{"id":"d1","name":"Mine"}})";

  WebDriver page(CORVELLA_DESKTOP_TESTING, {"--automation"}, home);
  if (!page.started()) {
    std::fprintf(stderr, "%s\n", page.failure().c_str());
    return 1;
  }
  auto run = [&](const std::string& body) { return page.run(page_helpers + body); };
  const std::string board = "const board = () => document.querySelector('.board:not([hidden])');";
  eventually([&] { return run("return !!document.querySelector('main.shell');") == json(true); });
  run("[...document.querySelectorAll('nav .tab')].find((b) => b.textContent === 'Ask a model').click(); return 1;");
  if (!eventually([&] { return run(board + "return board()?.querySelectorAll('select option').length ?? 0;") == json(1); })) {
    std::fprintf(stderr, "the ask screen never offered the model: %s (me asked %zu times, %zu requests)\n",
                 run("return document.body.innerText.slice(0, 2000);").dump().c_str(),
                 signed_in.server.requests_to("/api/v1/me").size(), signed_in.server.requests().size());
    return 1;
  }
  // Frames from here on: the longest gap between two animation frames, and how many there were.
  // The page's main thread too: the longest it kept a 10 ms timer waiting.
  run(R"(window.frames_seen = { longest: 0, count: 0, last: performance.now(), on: true, stall: 0 };
         const tick = (now) => {
           const f = window.frames_seen;
           if (!f.on) return;
           f.longest = Math.max(f.longest, now - f.last);
           f.count++;
           f.last = now;
           requestAnimationFrame(tick);
         };
         requestAnimationFrame(tick);
         let due = performance.now() + 10;
         const timer = setInterval(() => {
           const f = window.frames_seen;
           if (!f.on) return clearInterval(timer);
           f.stall = Math.max(f.stall, performance.now() - due);
           due = performance.now() + 10;
         }, 10);
         type('Your question', 'Say a lot');
         return 1;)");
  // Sent once the page has taken the typed question in.
  run(board + "board().querySelector('textarea').form.requestSubmit(); return 1;");
  auto started = std::chrono::steady_clock::now();
  // The characters shown so far, counted from the lengths of the answer's text pieces when it is in
  // blocks (reading the text itself would cost the page more than showing it).
  const std::string shown = board + R"(
    const answer = [...board().querySelectorAll('.said.assistant')].pop();
    if (!answer) return 0;
    const blocks = answer.querySelectorAll('.said-part');
    if (blocks.length === 0) return answer.textContent.length;
    let n = 0;
    for (const block of blocks) for (const text of block.childNodes) n += text.length ?? 0;
    return n;)";
  bool reached = eventually([&] {
    json n = run(shown);
    return n.is_number() && n.get<double>() >= stop_at_chars;
  }, 300s);
  double streamed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  json frames = run("window.frames_seen.on = false; return window.frames_seen;");
  json stop = run(board + R"(
    const stop = buttonNamed('Stop');
    if (!stop) return { error: 'no Stop button' };
    const from = performance.now();
    stop.click();
    await new Promise((done) => {
      const look = () => (buttonNamed('Ask') ? done() : requestAnimationFrame(look));
      look();
    });
    return { ms: performance.now() - from };)");
  if (!reached || !frames.is_object() || !stop.contains("ms")) {
    std::fprintf(stderr, "no figures: reached %d (%s shown, %s), frames %s, stop %s\n", reached, run(shown).dump().c_str(),
                 run(board + "return board().querySelector('[role=alert]')?.textContent ?? 'no alert';").dump().c_str(),
                 frames.dump().c_str(), stop.dump().c_str());
    return 1;
  }
  std::printf("16 MiB answer through the page: %.1f MiB shown in %.1f s, %d frames, longest frame %.1f ms, "
              "longest main-thread stall %.1f ms; Stop to stopped %.1f ms (goal: longest frame < 100 ms, Stop at once)\n",
              run(shown).get<double>() / (1 << 20), streamed_s, frames["count"].get<int>(),
              frames["longest"].get<double>(), frames["stall"].get<double>(), stop["ms"].get<double>());
  return 0;
}
