#include "testing/demo/demo_service.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/double/event_feed.h"

namespace corvella_testing {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

HttpResponse reply(int status, const json& body) { return HttpResponse::json(status, body.dump()); }
HttpResponse error(int status, const std::string& word) { return reply(status, {{"error", word}}); }
HttpResponse no_content() { return HttpResponse::json(204, ""); }

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json movement(const std::string& kind, const std::string& memo, const std::string& balance, int64_t amount) {
  return {{"at", now_text()}, {"kind", kind}, {"memo", memo}, {"balance", balance}, {"amount", amount}};
}

// A report as the service files it: keys without a value left out.
json without_nulls(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, x] : v.items())
      if (!x.is_null()) out[k] = without_nulls(x);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& x : v) out.push_back(without_nulls(x));
    return out;
  }
  return v;
}

std::string random_text(size_t n, const char* alphabet) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string out;
  size_t len = std::char_traits<char>::length(alphabet);
  for (size_t i = 0; i < n; ++i) out += alphabet[rng() % len];
  return out;
}

struct CatalogueEntry {
  const char* name;
  const char* title;
  const char* about;
  const char* licence;
  const char* parameters;
  uint64_t min_vram_mb;
  uint64_t size_bytes;
};

const CatalogueEntry catalogue[] = {
    {"qwen2.5:0.5b", "Qwen 2.5 0.5B", "A small, quick model for short answers.", "Apache-2.0", "0.5B", 0, 397807936},
    {"llama3.2:3b", "Llama 3.2 3B", "A general model for chat and writing.", "Llama 3.2 Community", "3B", 4096, 2019377376},
    {"mistral:7b", "Mistral 7B", "A larger model for longer answers.", "Apache-2.0", "7B", 8192, 4113301824},
};

const CatalogueEntry* find_model(const std::string& name) {
  for (const auto& c : catalogue)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

struct DemoService::Impl {
  struct Account {
    std::string id, email, password, display_name;
    int64_t purchased = 0, promotional = 0, held = 0, pending = 0, settled = 0;
    std::vector<json> history;  // newest first
    std::map<std::string, json> conversions;  // idempotency key -> the wallet answered
    int chat_used = 0;
    std::map<std::string, int> guest_used;  // public drune -> messages today
  };
  struct Drune {
    std::string id, name, owner;
    std::vector<std::string> devices;
  };
  struct Install {
    std::string model;
    Clock::time_point ordered;
  };
  struct Device {
    std::string id, owner, name, platform, token, hardware_id;
    std::string last_seen;
    std::vector<Install> hosting;
    json hardware;                       // the agent's last hardware report, if any
    std::optional<std::string> lent_to;  // public drune
    std::string lent_at;
  };
  struct Code {
    std::string owner;
    std::string expires_at;
  };
  struct PublicDrune {
    std::string id, name, description;
    bool paid;
    uint32_t computers;
    uint64_t price;
    int daily_limit;
    std::vector<std::string> models;
  };

  Options options;
  mutable std::mutex mu;
  std::atomic<bool> stopping{false};
  std::map<std::string, Account> accounts;           // by id
  std::map<std::string, std::string> tokens;         // sign-in token -> account id
  std::vector<Drune> drunes;
  std::vector<Device> devices;
  std::map<std::string, Code> codes;
  std::vector<PublicDrune> public_drunes;
  std::map<std::string, int> joined;                 // device id -> open joined sockets
  json frames = json::array();
  int next_id = 0;

  std::string make_id(const std::string& prefix) { return prefix + "-" + std::to_string(++next_id); }

  Account& add_account(const std::string& email, const std::string& password, const std::string& name) {
    std::string id = make_id("acct");
    Account& a = accounts[id];
    a.id = id;
    a.email = email;
    a.password = password;
    a.display_name = name;
    // A new account starts with a grant and some earnings to convert, so every screen has something.
    a.promotional = 5000;
    a.settled = 12500;
    a.pending = 800;
    a.history.push_back(movement("settle", "Earnings from shared tasks", "settled_earnings", 12500));
    a.history.push_back(movement("grant", "Welcome credits", "promotional", 5000));
    return a;
  }

  static json account_json(const Account& a) {
    json j = {{"id", a.id}, {"email", a.email}, {"confirmed", true}};
    j["display_name"] = a.display_name.empty() ? json(nullptr) : json(a.display_name);
    return j;
  }

  json session_reply(const Account& a) {
    std::string token = "cvs_" + random_text(32, "abcdefghijklmnopqrstuvwxyz0123456789");
    tokens[token] = a.id;
    return {{"account", account_json(a)}, {"session_token", token}};
  }

  Account* signed_in(const HttpRequest& r) {
    std::string auth = r.header("authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    auto it = tokens.find(auth.substr(7));
    if (it == tokens.end()) return nullptr;
    auto a = accounts.find(it->second);
    return a == accounts.end() ? nullptr : &a->second;
  }

  Drune* drune(const Account& a, const std::string& id) {
    for (auto& d : drunes)
      if (d.id == id && d.owner == a.id) return &d;
    return nullptr;
  }
  Device* device(const Account& a, const std::string& id) {
    for (auto& d : devices)
      if (d.id == id && d.owner == a.id) return &d;
    return nullptr;
  }
  bool online(const Device& d) const {
    auto it = joined.find(d.id);
    return it != joined.end() && it->second > 0;
  }

  // Where an install stands now: two stages of downloading, then verifying, starting, ready.
  json install_json(const Install& i) const {
    const CatalogueEntry* c = find_model(i.model);
    uint64_t total = c ? c->size_bytes : 0;
    double stage = std::chrono::duration<double>(Clock::now() - i.ordered) /
                   std::chrono::duration<double>(std::max(options.install_stage, std::chrono::milliseconds(1)));
    json j = {{"name", i.model}, {"total_bytes", total}};
    if (stage < 2) {
      j["state"] = "downloading";
      j["done_bytes"] = static_cast<uint64_t>(static_cast<double>(total) * stage / 2);
    } else {
      j["done_bytes"] = total;
      j["state"] = stage < 3 ? "verifying" : stage < 4 ? "starting" : "ready";
    }
    return j;
  }
  bool ready(const Install& i) const { return install_json(i)["state"] == "ready"; }

  json public_drune_json(const PublicDrune& p) const {
    return {{"id", p.id},       {"name", p.name},           {"description", p.description},
            {"paid", p.paid},   {"computers", p.computers}, {"phones", 0},
            {"open_chat", true}, {"chat_price", p.price}};
  }
  const PublicDrune* public_drune(const std::string& id) const {
    for (const auto& p : public_drunes)
      if (p.id == id) return &p;
    return nullptr;
  }

  json memberships(const Account& a) const {
    json list = json::array();
    for (const auto& d : devices) {
      if (d.owner != a.id || !d.lent_to) continue;
      if (const auto* p = public_drune(*d.lent_to))
        list.push_back({{"device_id", d.id}, {"drune", public_drune_json(*p)}, {"joined_at", d.lent_at}, {"state", "attached"}});
    }
    return {{"memberships", list}};
  }

  json wallet_json(const Account& a) const {
    return {{"balances",
             {{"purchased", a.purchased},
              {"promotional", a.promotional},
              {"held", a.held},
              {"pending_earnings", a.pending},
              {"settled_earnings", a.settled}}},
            {"spendable", a.purchased + a.promotional},
            {"subcredits_per_credit", 1000}};
  }

  HttpResponse handle(const HttpRequest& r);
  HttpResponse account_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a);
  HttpResponse drune_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a);
  HttpResponse device_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a);
  HttpResponse public_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a);
  HttpResponse stream_answer(std::string text);
  std::optional<HttpResponse> admit(const HttpRequest& r);
  void socket(WsPeer& peer, const HttpRequest& r);
};

HttpResponse DemoService::Impl::stream_answer(std::string text) {
  HttpResponse r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  auto gap = options.piece_gap;
  r.stream = [this, text, gap](BodyWriter& out) {
    std::stringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
      if (stopping) return;
      if (!out.write(EventFeed::piece((first ? "" : " ") + word))) return;
      first = false;
      std::this_thread::sleep_for(gap);
    }
    out.write(EventFeed::done());
  };
  return r;
}

HttpResponse DemoService::Impl::handle(const HttpRequest& r) {
  auto p = split_path(r.path);
  if (p.size() < 2 || p[0] != "api" || p[1] != "v1") return error(404, "not_found");
  p.erase(p.begin(), p.begin() + 2);
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return error(400, "bad_request");
  std::lock_guard lock(mu);

  // Routes without a sign-in.
  if (r.method == "POST" && p == std::vector<std::string>{"sessions"}) {
    std::string email = body.value("email", ""), password = body.value("password", "");
    for (auto& [id, a] : accounts)
      if (a.email == email && a.password == password) return reply(200, session_reply(a));
    return error(401, "invalid_credentials");
  }
  if (r.method == "POST" && p == std::vector<std::string>{"accounts"}) {
    std::string email = body.value("email", ""), password = body.value("password", "");
    if (email.find('@') == std::string::npos) return error(422, "bad_email");
    if (password.size() < 10) return error(422, "short_password");
    for (auto& [id, a] : accounts)
      if (a.email == email) return error(409, "email_taken");
    return reply(201, session_reply(add_account(email, password, body.value("display_name", ""))));
  }
  if (r.method == "POST" && p == std::vector<std::string>{"accounts", "password_reset"}) return no_content();
  if (r.method == "POST" && p == std::vector<std::string>{"enrollment_codes", "redeem"}) {
    auto it = codes.find(body.value("code", ""));
    if (it == codes.end() || !body.contains("name") || !body["name"].is_string()) return error(404, "not_found");
    Device d;
    d.id = make_id("dev");
    d.owner = it->second.owner;
    d.name = body["name"];
    d.platform = body.value("platform", "linux");
    d.hardware_id = body.value("hardware_id", "");
    d.token = "cvd_" + random_text(40, "abcdefghijklmnopqrstuvwxyz0123456789");
    codes.erase(it);
    devices.push_back(d);
    return reply(200, {{"device", {{"id", d.id}, {"name", d.name}}}, {"device_token", d.token}, {"manifest_key", ""}});
  }

  Account* a = signed_in(r);
  if (!a) return error(401, "unauthenticated");
  if (p.empty()) return error(404, "not_found");
  if (p[0] == "drunes") return drune_routes(r, p, *a);
  if (p[0] == "devices" || p[0] == "enrollment_codes" || p[0] == "fleet") return device_routes(r, p, *a);
  if (p[0] == "public_drunes" || p[0] == "drune_memberships") return public_routes(r, p, *a);
  return account_routes(r, p, *a);
}

HttpResponse DemoService::Impl::account_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a) {
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  const std::string& m = r.method;
  if (p == std::vector<std::string>{"me"}) {
    if (m == "GET") return reply(200, {{"account", account_json(a)}});
    if (m == "DELETE") {
      if (body.value("confirm", "") != "delete") return error(422, "not_confirmed");
      std::string id = a.id;
      std::erase_if(tokens, [&](auto& t) { return t.second == id; });
      std::erase_if(drunes, [&](auto& d) { return d.owner == id; });
      std::erase_if(devices, [&](auto& d) { return d.owner == id; });
      std::erase_if(codes, [&](auto& c) { return c.second.owner == id; });
      accounts.erase(id);
      return no_content();
    }
  }
  if (m == "DELETE" && p == std::vector<std::string>{"sessions", "current"}) {
    tokens.erase(r.header("authorization").substr(7));
    return no_content();
  }
  if (m == "GET" && p == std::vector<std::string>{"me", "deletion"})
    return reply(200, {{"can_delete", true}, {"reasons", json::array()},
                       {"forfeits", {{"purchased", a.purchased}, {"promotional", a.promotional}}}});
  if (m == "GET" && p == std::vector<std::string>{"me", "identity"})
    return reply(200, {{"identity", {{"required", false}, {"method", "document"}, {"verified", false}}}});
  if (m == "DELETE" && p.size() == 3 && p[0] == "me" && p[1] == "identity") return error(404, "not_found");

  if (p[0] == "chat") {
    const int limit = 20;
    if (m == "GET" && p.size() == 1)
      return reply(200, {{"enabled", true}, {"model", "corvella-chat"}, {"daily_limit", limit}, {"used_today", a.chat_used}});
    if (m == "POST" && p.size() == 2 && p[1] == "messages") {
      if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
        return error(422, "invalid");
      if (a.chat_used >= limit) return error(429, "daily_limit");
      ++a.chat_used;
      std::string asked = body["messages"].back().value("content", "");
      return reply(200, {{"message", {{"role", "assistant"}, {"content", "You said: \"" + asked + "\". This is the local service answering."}}},
                         {"used_today", a.chat_used},
                         {"daily_limit", limit}});
    }
  }

  if (p[0] == "wallet") {
    if (m == "GET" && p.size() == 1) return reply(200, wallet_json(a));
    if (m == "GET" && p.size() == 2 && p[1] == "history") {
      size_t limit = 50;
      if (auto l = r.param("limit")) limit = std::clamp<size_t>(std::strtoul(l->c_str(), nullptr, 10), 1, 200);
      json entries = json::array();
      for (size_t i = 0; i < a.history.size() && i < limit; ++i) entries.push_back(a.history[i]);
      return reply(200, {{"entries", entries}});
    }
    if (m == "POST" && p.size() == 2 && p[1] == "convert") {
      if (!body.contains("amount") || !body["amount"].is_number_integer() || body["amount"].get<int64_t>() <= 0 ||
          !body.contains("idempotency_key") || !body["idempotency_key"].is_string())
        return error(422, "invalid_amount");
      std::string key = body["idempotency_key"];
      if (auto it = a.conversions.find(key); it != a.conversions.end()) {
        json again = it->second;
        again["repeat"] = true;
        return reply(200, again);
      }
      int64_t amount = body["amount"];
      if (amount > a.settled) return error(402, "insufficient_funds");
      a.settled -= amount;
      a.purchased += amount;
      a.history.insert(a.history.begin(), movement("convert", "Earnings converted", "purchased", amount));
      json answer = wallet_json(a);
      a.conversions[key] = answer;
      return reply(200, answer);
    }
  }
  return error(404, "not_found");
}

HttpResponse DemoService::Impl::drune_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a) {
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  const std::string& m = r.method;
  auto name_of = [&]() -> std::optional<std::string> {
    if (!body.contains("name") || !body["name"].is_string() || body["name"].get<std::string>().empty()) return std::nullopt;
    return body["name"].get<std::string>();
  };
  if (p.size() == 1) {
    if (m == "GET") {
      json list = json::array();
      for (const auto& d : drunes)
        if (d.owner == a.id) list.push_back({{"id", d.id}, {"name", d.name}});
      return reply(200, {{"drunes", list}});
    }
    if (m == "POST") {
      auto name = name_of();
      if (!name) return error(422, "bad_label");
      Drune d{make_id("drune"), *name, a.id, {}};
      drunes.push_back(d);
      return reply(201, {{"drune", {{"id", d.id}, {"name", d.name}}}});
    }
    return error(405, "not_allowed");
  }
  Drune* d = drune(a, p[1]);
  if (!d) return error(404, "not_found");
  if (p.size() == 2) {
    if (m == "GET") {
      json machines = json::array();
      for (const auto& id : d->devices)
        if (Device* dev = device(a, id)) {
          json mach = {{"kind", "own"}, {"name", dev->name}, {"device_id", dev->id}, {"ready", online(*dev)}};
          if (!online(*dev)) mach["not_ready"] = "offline";
          machines.push_back(mach);
        }
      return reply(200, {{"drune", {{"id", d->id}, {"name", d->name}, {"public", false}, {"machines", machines}}}});
    }
    if (m == "PATCH") {
      auto name = name_of();
      if (!name) return error(422, "bad_label");
      d->name = *name;
      return reply(200, {{"drune", {{"id", d->id}, {"name", d->name}}}});
    }
    if (m == "DELETE") {
      std::string id = d->id;
      std::erase_if(drunes, [&](auto& x) { return x.id == id; });
      return no_content();
    }
  }
  if (p.size() == 4 && p[2] == "devices") {
    Device* dev = device(a, p[3]);
    if (!dev) return error(404, "not_found");
    if (m == "PUT") {
      // A computer is in one drune of its owner at a time.
      for (auto& other : drunes)
        if (other.owner == a.id) std::erase(other.devices, dev->id);
      d->devices.push_back(dev->id);
      return no_content();
    }
    if (m == "DELETE") {
      std::erase(d->devices, dev->id);
      return no_content();
    }
  }
  if (p.size() == 3 && p[2] == "hosting" && m == "GET") {
    json cat = json::array();
    for (const auto& c : catalogue)
      cat.push_back({{"name", c.name}, {"title", c.title}, {"about", c.about}, {"licence", c.licence},
                     {"parameters", c.parameters}, {"min_vram_mb", c.min_vram_mb}, {"size_bytes", c.size_bytes}});
    json machines = json::array();
    for (const auto& id : d->devices)
      if (Device* dev = device(a, id)) {
        json hosting = json::array();
        for (const auto& i : dev->hosting) hosting.push_back(install_json(i));
        machines.push_back({{"device_id", dev->id}, {"name", dev->name}, {"online", online(*dev)}, {"can_host", true},
                            {"vram_total_mb", 8192}, {"disk_free_mb", 120000}, {"hosting", hosting}});
      }
    return reply(200, {{"catalogue", cat}, {"machines", machines}});
  }
  if (p.size() == 3 && p[2] == "models" && m == "GET") {
    std::map<std::string, json> served;
    std::vector<std::string> order;
    for (const auto& id : d->devices)
      if (Device* dev = device(a, id))
        for (const auto& i : dev->hosting)
          if (ready(i)) {
            if (!served.count(i.model)) order.push_back(i.model);
            served[i.model].push_back(dev->name);
          }
    json models = json::array();
    for (const auto& name : order) models.push_back({{"name", name}, {"machines", served[name]}});
    return reply(200, {{"models", models}});
  }
  if (p.size() == 6 && p[2] == "devices" && p[4] == "models") {
    Device* dev = device(a, p[3]);
    if (!dev || std::find(d->devices.begin(), d->devices.end(), dev->id) == d->devices.end()) return error(404, "not_found");
    if (!find_model(p[5])) return error(404, "no_model");
    std::erase_if(dev->hosting, [&](auto& i) { return i.model == p[5]; });
    if (m == "PUT") dev->hosting.push_back({p[5], Clock::now()});
    if (m == "PUT" || m == "DELETE") return reply(202, json::object());
  }
  if (p.size() == 4 && p[2] == "chat" && p[3] == "completions" && m == "POST") {
    std::string model = body.value("model", "");
    bool hosted = false;
    for (const auto& id : d->devices)
      if (Device* dev = device(a, id))
        for (const auto& i : dev->hosting) hosted = hosted || (i.model == model && ready(i));
    if (!hosted) return error(404, "no_model");
    std::string asked = body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()
                            ? body["messages"].back().value("content", "")
                            : "";
    return stream_answer("This is " + model + " on your drune " + d->name + ", answering \"" + asked +
                         "\" piece by piece, one word at a time, so that you can watch the answer arrive and stop it "
                         "whenever you like. The local service writes these words itself; a real drune would have its "
                         "computers run the model and send what it makes.");
  }
  return error(404, "not_found");
}

HttpResponse DemoService::Impl::device_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a) {
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  const std::string& m = r.method;
  auto device_json = [&](const Device& d) {
    json j = {{"id", d.id}, {"kind", "computer"}, {"name", d.name}, {"platform", d.platform},
              {"approval", "approved"}, {"online", online(d)}};
    if (online(d)) j["state"] = "idle";
    j["last_seen_at"] = d.last_seen.empty() ? json(nullptr) : json(d.last_seen);
    j["activity"] = {{"jobs", json::array()}, {"sessions", 0}};
    if (d.lent_to) j["activity"]["use"] = {{"for", "drune"}, {"drune", d.lent_to ? *d.lent_to : ""}, {"since", d.lent_at}};
    return j;
  };
  if (p[0] == "enrollment_codes" && p.size() == 1 && m == "POST") {
    int count = body.contains("count") && body["count"].is_number_integer() ? body["count"].get<int>() : 1;
    if (body.contains("names") && body["names"].is_array()) count = static_cast<int>(body["names"].size());
    if (count < 1 || count > 20) return error(422, "invalid");
    json list = json::array();
    std::time_t t = std::time(nullptr) + 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char expires[32];
    std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", &tm);
    for (int i = 0; i < count; ++i) {
      const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
      std::string code = "CV-" + random_text(4, alphabet) + "-" + random_text(4, alphabet) + "-" + random_text(4, alphabet);
      codes[code] = {a.id, expires};
      list.push_back({{"code", code}, {"expires_at", expires}});
    }
    return reply(201, {{"codes", list}});
  }
  if (p[0] == "fleet" && m == "GET") {
    json list = json::array();
    for (const auto& d : devices)
      if (d.owner == a.id)
        list.push_back({{"id", d.id}, {"name", d.name}, {"approval", "approved"}, {"online", online(d)},
                        {"compute_class", "standard"},
                        {"hardware", d.hardware.is_object() ? d.hardware : json{{"os", "linux"}, {"gpus", json::array()}}}});
    return reply(200, {{"devices", list}});
  }
  if (p[0] != "devices") return error(404, "not_found");
  if (p.size() == 1 && m == "GET") {
    json list = json::array();
    for (const auto& d : devices)
      if (d.owner == a.id) list.push_back(device_json(d));
    return reply(200, {{"devices", list}});
  }
  Device* d = p.size() >= 2 ? device(a, p[1]) : nullptr;
  if (!d) return error(404, "not_found");
  if (p.size() == 2 && m == "PATCH") {
    if (!body.contains("name") || !body["name"].is_string() || body["name"].get<std::string>().empty())
      return error(422, "bad_label");
    d->name = body["name"];
    return reply(200, {{"device", device_json(*d)}});
  }
  if (p.size() == 2 && m == "DELETE") {
    std::string id = d->id;
    for (auto& dr : drunes) std::erase(dr.devices, id);
    std::erase_if(devices, [&](auto& x) { return x.id == id; });
    return no_content();
  }
  if (p.size() == 3 && p[2] == "retest" && m == "POST") return reply(202, {{"device", {{"approval", "pending"}}}});
  return error(404, "not_found");
}

HttpResponse DemoService::Impl::public_routes(const HttpRequest& r, const std::vector<std::string>& p, Account& a) {
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  const std::string& m = r.method;
  if (p[0] == "drune_memberships" && m == "GET") return reply(200, memberships(a));
  if (p.size() == 1 && m == "GET") {
    std::string q = r.param("q").value_or("");
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    json list = json::array();
    for (const auto& pd : public_drunes)
      if (lower(pd.name).find(lower(q)) != std::string::npos) list.push_back(public_drune_json(pd));
    return reply(200, {{"drunes", list}});
  }
  const PublicDrune* pd = p.size() >= 2 ? public_drune(p[1]) : nullptr;
  if (!pd) return error(404, "not_found");
  if (p.size() == 3 && p[2] == "models" && m == "GET") {
    json models = json::array();
    for (const auto& name : pd->models) models.push_back({{"name", name}});
    return reply(200, {{"models", models},
                       {"allowance", {{"daily_limit", pd->daily_limit}, {"used_today", a.guest_used[pd->id]}, {"price", pd->price}}}});
  }
  if (p.size() == 4 && p[2] == "members") {
    Device* d = device(a, p[3]);
    if (!d) return error(404, "not_found");
    if (m == "PUT") {
      d->lent_to = pd->id;
      d->lent_at = now_text();
    } else if (m == "DELETE") {
      d->lent_to.reset();
    } else {
      return error(405, "not_allowed");
    }
    return reply(200, memberships(a));
  }
  if (p.size() == 4 && p[2] == "chat" && p[3] == "completions" && m == "POST") {
    uint64_t offered = body.contains("accept_price") && body["accept_price"].is_number_unsigned() ? body["accept_price"].get<uint64_t>() : 0;
    if (offered != pd->price) return error(409, "price_changed");
    if (a.guest_used[pd->id] >= pd->daily_limit) return error(429, "daily_limit");
    if (pd->price > 0) {
      if (a.purchased + a.promotional < static_cast<int64_t>(pd->price)) return error(402, "insufficient_funds");
      int64_t from_promo = std::min<int64_t>(a.promotional, static_cast<int64_t>(pd->price));
      a.promotional -= from_promo;
      a.purchased -= static_cast<int64_t>(pd->price) - from_promo;
      a.history.insert(a.history.begin(),
                       movement("spend", "Chat with " + pd->name, "promotional", -static_cast<int64_t>(pd->price)));
    }
    ++a.guest_used[pd->id];
    return stream_answer("Hello from the public drune " + pd->name + ". This answer comes from the local service, word "
                         "by word, as a shared drune would stream it.");
  }
  return error(404, "not_found");
}

std::optional<HttpResponse> DemoService::Impl::admit(const HttpRequest& r) {
  std::lock_guard lock(mu);
  auto token = r.param("token");
  for (const auto& d : devices)
    if (token && d.token == *token) return std::nullopt;
  return HttpResponse::text(403, "Forbidden");
}

// The device channel: frames are [join ref, ref, topic, event, payload]; every frame with a ref is
// answered with "phx_reply". A device joins "device:<id>" and is shown online while joined.
void DemoService::Impl::socket(WsPeer& peer, const HttpRequest& r) {
  std::string device_id;
  {
    std::lock_guard lock(mu);
    for (const auto& d : devices)
      if (d.token == r.param("token")) device_id = d.id;
  }
  const std::string topic = "device:" + device_id;
  bool joined_here = false;
  while (!stopping) {
    auto message = peer.read(std::chrono::milliseconds(200));
    if (!message) {
      if (peer.timed_out()) {
        std::lock_guard lock(mu);
        bool known = std::any_of(devices.begin(), devices.end(), [&](auto& d) { return d.id == device_id; });
        if (known) continue;
        // The device was removed from its account: the service ends its link.
      }
      break;
    }
    json f = json::parse(message->data, nullptr, false);
    if (!f.is_array() || f.size() != 5 || !f[2].is_string() || !f[3].is_string()) continue;
    std::string event = f[3];
    json answer = {{"status", "ok"}, {"response", json::object()}};
    {
      std::lock_guard lock(mu);
      frames.push_back({{"device", device_id}, {"event", event}, {"payload", f[4]}});
      if (frames.size() > 2000) frames.erase(frames.begin(), frames.begin() + 1000);
      for (auto& d : devices)
        if (d.id == device_id) {
          d.last_seen = now_text();
          if (event == "inspect" && f[4].is_object()) {
            d.hardware = without_nulls(f[4]);
            d.hardware["reported_at"] = d.last_seen;
          }
        }
      if (event == "phx_join") {
        if (f[2] != topic) {
          answer = {{"status", "error"}, {"response", {{"reason", "unauthorized"}}}};
        } else {
          answer["response"] = {{"approval", "approved"}, {"heartbeat_sec", 15}};
          if (!joined_here) ++joined[device_id];
          joined_here = true;
        }
      }
    }
    if (!f[1].is_null()) peer.send_text(json::array({f[0], f[1], f[2], "phx_reply", answer}).dump());
  }
  std::lock_guard lock(mu);
  if (joined_here) --joined[device_id];
}

DemoService::DemoService() : DemoService(Options{}) {}

DemoService::DemoService(Options options) : impl_(std::make_shared<Impl>()), http_(std::make_unique<ServiceDouble>()) {
  auto& d = *impl_;
  d.options = options;
  d.add_account(options.demo_email, options.demo_password, options.demo_name);
  d.public_drunes = {
      {"pub-1", "Open Llamas", "A free drune of hobbyists' computers for everyone's questions.", false, 7, 0, 30,
       {"llama3.2:3b"}},
      {"pub-2", "Studio Render", "Quick answers from a studio's workstations, at a small price per message.", true, 3,
       5, 100, {"mistral:7b", "qwen2.5:0.5b"}},
  };
  auto impl = impl_;
  http_->route_prefix("*", "/api/v1/", [impl](const HttpRequest& r) { return impl->handle(r); });
  http_->websocket("/device/websocket",
                   WsRoute{[impl](const HttpRequest& r) { return impl->admit(r); },
                           [impl](WsPeer& peer, const HttpRequest& r) { impl->socket(peer, r); }});
}

DemoService::~DemoService() {
  impl_->stopping = true;
  http_.reset();
}

std::string DemoService::base_url() const { return http_->base_url(); }
const DemoService::Options& DemoService::options() const { return impl_->options; }
ServiceDouble& DemoService::http() { return *http_; }

json DemoService::state() const {
  std::lock_guard lock(impl_->mu);
  json accounts = json::array(), drunes = json::array(), devices = json::array();
  for (const auto& [id, a] : impl_->accounts) {
    json j = Impl::account_json(a);
    j["wallet"] = impl_->wallet_json(a);
    j["chat_used"] = a.chat_used;
    j["signed_in_tokens"] = std::count_if(impl_->tokens.begin(), impl_->tokens.end(), [&](auto& t) { return t.second == id; });
    accounts.push_back(j);
  }
  for (const auto& d : impl_->drunes) drunes.push_back({{"id", d.id}, {"name", d.name}, {"owner", d.owner}, {"devices", d.devices}});
  for (const auto& d : impl_->devices) {
    json hosting = json::array();
    for (const auto& i : d.hosting) hosting.push_back(impl_->install_json(i));
    devices.push_back({{"id", d.id}, {"name", d.name}, {"owner", d.owner}, {"online", impl_->online(d)}, {"hosting", hosting}});
  }
  return {{"accounts", accounts}, {"drunes", drunes}, {"devices", devices}, {"open_codes", impl_->codes.size()}};
}

json DemoService::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<std::string> DemoService::joined() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, n] : impl_->joined)
    if (n > 0) out.push_back(id);
  return out;
}

}  // namespace corvella_testing
