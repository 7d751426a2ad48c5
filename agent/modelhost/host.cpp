// The hosted-model list: orders, states, installed.json and the report.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/common/text.h"
#include "agent/modelhost/item.h"
#include "agent/models/http.h"
#include "agent/report/report.h"

namespace corvella_agent::modelhost {
namespace {

using common::fail;
using json = nlohmann::ordered_json;

bool lower_hex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads a record the way a typed JSON decoder does: unknown keys ignored, missing or null keys
// left at zero, a value of the wrong type an error.
bool read_record(const json& v, Spec& spec, bool* verified) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto [key, out] : {std::pair{"name", &spec.name}, std::pair{"url", &spec.url}, std::pair{"sha256", &spec.sha256}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->template get<std::string>();
  }
  for (auto [key, out] : {std::pair{"size_bytes", &spec.size_bytes}, std::pair{"context_tokens", &spec.context_tokens}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = it->template get<int64_t>();
  }
  if (verified) {
    auto it = v.find("verified");
    if (it != v.end() && !it->is_null()) {
      if (!it->is_boolean()) return false;
      *verified = it->template get<bool>();
    }
  }
  return true;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// ---- Report -------------------------------------------------------------------------------------

nlohmann::ordered_json Status::to_json() const {
  json j;
  j["name"] = name;
  j["state"] = state;
  j["done_bytes"] = done_bytes;
  j["total_bytes"] = total_bytes;
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

void Report::put_first(const std::vector<models::Listed>& owner) {
  models.insert(models.begin(), owner.begin(), owner.end());
}

nlohmann::ordered_json Report::to_json() const {
  json j;
  j["runtime"] = runtime;
  j["models"] = json::array();
  for (const auto& m : models) j["models"].push_back(m.to_json());
  j["installs"] = json::array();
  for (const auto& s : installs) j["installs"].push_back(s.to_json());
  return j;
}

// ---- Changes ------------------------------------------------------------------------------------

void Changes::signal() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    waiting_ = true;
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
}

bool Changes::take() {
  std::lock_guard lock(mu_);
  return std::exchange(waiting_, false);
}

bool Changes::wait(const common::ContextPtr& ctx, std::chrono::milliseconds limit) {
  // Short slices instead of a cancel callback: nothing of this queue is left behind in the context.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (!waiting_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until || (ctx && ctx->done())) return false;
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  waiting_ = false;
  return true;
}

void Changes::set_waker(std::function<void()> f) {
  std::lock_guard lock(mu_);
  waker_ = std::move(f);
}

// ---- Configuration ------------------------------------------------------------------------------

std::optional<Config> config_from_env(const std::string& default_runtime, const std::string& default_dir) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(common::trim(v)) : std::string();
  };
  Config config;
  config.runtime = env("CORVELLA_MODEL_RUNTIME");
  if (config.runtime.empty()) config.runtime = default_runtime;
  if (config.runtime.empty()) return std::nullopt;
  config.dir = env("CORVELLA_MODEL_DIR");
  if (config.dir.empty()) config.dir = default_dir;
  if (const char* args = std::getenv("CORVELLA_MODEL_RUNTIME_ARGS")) config.runtime_args = words(args);
  return config;
}

// ---- Host ---------------------------------------------------------------------------------------

Host::Host(Config config) : config_(std::move(config)) {
  if (config_.hosts.empty()) config_.hosts = {kModelHub};
  Timing& t = config_.timing;
  const Timing defaults;
  if (t.start_wait.count() <= 0) t.start_wait = defaults.start_wait;
  if (t.progress.count() <= 0) t.progress = defaults.progress;
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    if (life_) life_->cancel();
    for (auto& [name, item] : items_) item->cancel();
  }
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

void Host::spawn(std::function<void()> f) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  std::thread([this, f = std::move(f)] {
    report::Contain("model order", f);
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  }).detach();
}

void Host::log(const std::string& line) const {
  if (config_.logf) config_.logf(line);
}

std::string Host::stem(const std::string& name) const {
  std::string s = name;
  std::replace(s.begin(), s.end(), ':', '_');
  return s;
}

std::string Host::model_file(const std::string& name) const { return config_.dir + "/" + stem(name) + ".gguf"; }
std::string Host::key_file(const std::string& name) const { return config_.dir + "/" + stem(name) + ".key"; }
std::string Host::installed_path() const { return config_.dir + "/installed.json"; }

common::Status Host::start(const common::ContextPtr& life) {
  struct stat st{};
  if (::stat(config_.runtime.c_str(), &st) != 0) return fail("the model runtime " + config_.runtime + " is not there");
  if (auto made = common::make_dirs(config_.dir, 0700); !made) return made;

  std::vector<std::pair<Spec, bool>> saved;
  const std::string path = installed_path();
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto text = common::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto list = read_installed(*text);
    if (!list) return fail(path + " is damaged; remove it to start with no hosted models");
    saved = std::move(*list);
  }

  std::lock_guard lock(mu_);
  life_ = common::Context::with_cancel(life);
  items_.clear();
  order_.clear();
  started_ = true;
  for (const auto& [spec, verified] : saved) {
    if (order_.size() >= kMaxHosted || !check(spec)) continue;
    bool clash = std::any_of(items_.begin(), items_.end(),
                             [&](const auto& entry) { return stem(entry.first) == stem(spec.name); });
    if (clash) continue;
    begin(spec, verified);
  }
  return {};
}

common::Status Host::check(const Spec& spec) const {
  if (!models::valid_name(spec.name) || !lower_hex64(spec.sha256) || spec.size_bytes < 1 ||
      spec.size_bytes > kMaxModelBytes || spec.context_tokens < 256 || spec.context_tokens > 1'000'000)
    return fail(kInvalid);
  auto url = models::http::parse_url(spec.url);
  if (!url || url->has_user || url->scheme != "https" ||
      std::find(config_.hosts.begin(), config_.hosts.end(), url->host) == config_.hosts.end())
    return fail(kInvalid);
  if (config_.is_taken && config_.is_taken(spec.name)) return fail(kTaken);
  return {};
}

common::Status Host::install(Spec spec) {
  std::unique_lock lock(mu_);
  if (!started_) return fail(kNoRuntime);
  if (spec.context_tokens == 0) spec.context_tokens = kDefaultContext;
  if (auto ok = check(spec); !ok) return ok;
  ItemPtr failed;
  if (auto it = items_.find(spec.name); it != items_.end()) {
    if (it->second->state != "failed") return {};
    failed = it->second;
  }
  // Two names that differ only by ':' against '_' would share their files.
  for (const auto& [name, item] : items_) {
    if (name != spec.name && stem(name) == stem(spec.name)) return fail(kTaken);
  }
  if (items_.size() - (failed ? 1 : 0) >= kMaxHosted) return fail(kTooMany);

  // The order counts only once it is on disk, so that it survives a restart.
  std::vector<std::pair<Spec, bool>> list;
  for (const auto& name : order_) {
    if (name != spec.name) list.emplace_back(items_[name]->spec, items_[name]->verified);
  }
  list.emplace_back(spec, false);
  if (!save_list(list)) return fail(kNotSaved);

  if (failed) drop(failed);
  begin(spec, false);
  lock.unlock();
  changes_.signal();
  return {};
}

common::Status Host::remove(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = items_.find(name);
  if (!started_ || it == items_.end()) return fail(kNotFound);
  std::vector<std::pair<Spec, bool>> list;
  for (const auto& n : order_) {
    if (n != name) list.emplace_back(items_[n]->spec, items_[n]->verified);
  }
  if (!save_list(list)) return fail(kNotSaved);
  drop(it->second);
  lock.unlock();
  changes_.signal();
  return {};
}

Report Host::report() {
  std::lock_guard lock(mu_);
  Report r;
  r.runtime = started_;
  for (const auto& name : order_) {
    const Item& item = *items_.at(name);
    r.installs.push_back({name, item.state, item.done, item.spec.size_bytes, item.detail});
    if (item.state == "ready") r.models.push_back({name, item.spec.context_tokens});
  }
  return r;
}

void Host::begin(const Spec& spec, bool verified) {
  auto item = std::make_shared<Item>();
  item->spec = spec;
  item->verified = verified;
  items_[spec.name] = item;
  order_.push_back(spec.name);
  launch(item);
}

void Host::launch(const ItemPtr& item) {
  item->finished = std::make_shared<Latch>();
  if (paused_) {
    item->state = "starting";
    item->detail = "paused on this machine by its owner";
    item->cancel = [] {};
    item->finished->open();
    return;
  }
  auto ctx = common::Context::with_cancel(life_);
  item->cancel = [ctx] { ctx->cancel(); };
  item->state = "downloading";
  item->detail.clear();
  auto& last = last_task_[stem(item->spec.name)];
  std::shared_ptr<Latch> before = (last && !last->opened()) ? last : nullptr;
  last = item->finished;
  spawn([this, ctx, item, before, finished = item->finished] {
    // A task stopped while it waited for the previous one does not touch the files at all.
    if ((!before || before->wait(ctx)) && !ctx->done()) run(ctx, item);
    finished->open();
  });
}

void Host::drop(ItemPtr item) {
  item->removed = true;
  item->cancel();
  const std::string name = item->spec.name;
  items_.erase(name);
  if (auto it = std::find(order_.begin(), order_.end(), name); it != order_.end()) order_.erase(it);
  spawn([this, item, finished = item->finished] {
    if (finished) finished->wait();
    std::lock_guard lock(mu_);
    const std::string s = stem(item->spec.name);
    bool hosted_again = std::any_of(items_.begin(), items_.end(),
                                    [&](const auto& entry) { return stem(entry.first) == s; });
    if (hosted_again) return;
    const std::string file = model_file(item->spec.name);
    ::unlink(file.c_str());
    ::unlink((file + ".part").c_str());
    ::unlink(key_file(item->spec.name).c_str());
  });
}

common::Status Host::save_list(const std::vector<std::pair<Spec, bool>>& list) {
  json out = json::array();
  for (const auto& [spec, verified] : list) {
    json r;
    r["name"] = spec.name;
    r["url"] = spec.url;
    r["sha256"] = spec.sha256;
    r["size_bytes"] = spec.size_bytes;
    r["context_tokens"] = spec.context_tokens;
    r["verified"] = verified;
    out.push_back(std::move(r));
  }
  return common::write_file_atomic(installed_path(), out.dump(2), 0600);
}

void Host::save() {
  std::vector<std::pair<Spec, bool>> list;
  for (const auto& name : order_) list.emplace_back(items_[name]->spec, items_[name]->verified);
  (void)save_list(list);  // a failed write keeps the earlier file; the next write replaces it
}

void Host::set(const ItemPtr& item, const std::string& state, const std::string& detail) {
  bool removed;
  {
    std::lock_guard lock(mu_);
    removed = item->removed;
    if (!removed) {
      item->state = state;
      item->detail = detail;
    }
  }
  changes_.signal();
  if (!removed && config_.observer) config_.observer(item->spec.name, state, detail);
}

std::optional<std::vector<std::pair<Spec, bool>>> read_installed(std::string_view text) {
  std::vector<std::pair<Spec, bool>> saved;
  if (common::trim(text).empty()) return saved;
  if (common::json_too_deep(text)) return std::nullopt;
  try {
    json list = json::parse(text);
    if (list.is_null()) return saved;
    if (!list.is_array()) return std::nullopt;
    for (const auto& record : list) {
      Spec spec;
      bool verified = false;
      if (!read_record(record, spec, &verified)) return std::nullopt;
      saved.emplace_back(std::move(spec), verified);
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return saved;
}

// ---- Orders as the link hands them over ---------------------------------------------------------

common::Status order(Host* host, const std::string& verb, std::string_view order_json) {
  json v;
  try {
    v = json::parse(order_json);
  } catch (const json::exception&) {
    return fail(kInvalid);
  }
  if (!v.is_object() && !v.is_null()) return fail(kInvalid);
  Spec spec;
  if (verb == "install") {
    if (!read_record(v, spec, nullptr)) return fail(kInvalid);
    if (!host) return fail(kNoRuntime);
    return host->install(std::move(spec));
  }
  if (verb == "remove") {
    if (!v.is_null()) {
      auto it = v.find("name");
      if (it != v.end() && !it->is_null()) {
        if (!it->is_string()) return fail(kInvalid);
        spec.name = it->get<std::string>();
      }
    }
    if (!host) return fail(kNotFound);
    return host->remove(spec.name);
  }
  return fail(kInvalid);
}

models::Answer paused_answer() { return models::problem(503, "this machine is paused by its owner"); }

}  // namespace corvella_agent::modelhost
