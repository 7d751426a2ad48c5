#include "desktop/src/update/update.h"

#include <curl/curl.h>

#include <memory>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::update {
namespace {

CommandError error_of(Failure failure) { return records::command_error(std::string(code_of(failure))); }

// The feed address as the updater takes it; none when it is not an address.
bool parses(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  return url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK;
}

}  // namespace

std::string update_line_text(const std::optional<Update>& update) {
  return update ? "Update to " + update->version + " available\u2026" : "Check for updates\u2026";
}

std::expected<std::optional<UpdateSummary>, CommandError> check_for_update(std::optional<std::string> pubkey,
                                                                           const Settings& base, Pending& pending,
                                                                           const UpdateLine* line) {
  if (!pubkey) return std::unexpected(records::command_error("no_update_key"));
  if (!parses(base.feed)) return std::unexpected(error_of(Failure::list));
  Settings settings = base;
  settings.pubkey = *pubkey;
  auto updater = Updater::build(std::move(settings));
  if (!updater) return std::unexpected(error_of(updater.error()));
  auto found = updater->check();
  if (!found) return std::unexpected(error_of(found.error()));

  std::optional<UpdateSummary> summary;
  if (*found) {
    const Update& u = **found;
    summary = UpdateSummary{u.version, u.current, std::nullopt};
    if (u.notes && !records::blank(*u.notes)) summary->notes = u.notes;
  }
  std::string text = update_line_text(*found);
  pending.replace(std::move(*found));
  if (line) line->set_text(std::move(text));
  return summary;
}

std::expected<void, CommandError> update_install(const Pending& pending,
                                                 const std::function<void(const nlohmann::json&)>& progress,
                                                 const InstallSteps& steps) {
  std::optional<Update> update = pending.copy();
  if (!update) return std::unexpected(records::command_error("no_update"));

  uint64_t done = 0;
  auto package = download(*update, [&](uint64_t length, std::optional<uint64_t> total) {
    done += length;
    nlohmann::json message = nlohmann::json::array({done, total ? nlohmann::json(*total) : nlohmann::json(nullptr)});
    try {
      if (progress) progress(message);
    } catch (...) {
      // A message that cannot be sent does not stop the download.
    }
  });
  if (!package) return std::unexpected(error_of(package.error()));

  if (steps.leaving) steps.leaving->set(true);
  if (steps.stop_agent) steps.stop_agent();

  auto task = [&]() -> std::expected<void, Failure> { return install(*update, *package); };
  std::expected<void, Failure> installed = std::unexpected(Failure::failed);
  try {
    installed = steps.run_blocking ? steps.run_blocking(task) : task();
  } catch (...) {
    installed = std::unexpected(Failure::failed);  // the install task crashed
  }
  if (!installed) {
    if (steps.leaving) steps.leaving->set(false);
    return std::unexpected(error_of(installed.error()));
  }
  if (steps.restart) steps.restart();
  return {};
}

bool start_update_loop(const std::optional<std::string>& key, const std::function<void(std::function<void()>)>& spawn,
                       std::function<bool(std::chrono::milliseconds)> wait, std::function<void()> check,
                       UpdateLoopTimes times) {
  if (!key) return false;  // no update key: no background check at all
  spawn([wait = std::move(wait), check = std::move(check), times] {
    if (!wait(times.first)) return;
    do {
      check();  // the check keeps its own result and sets the tray line
    } while (wait(times.period));
  });
  return true;
}

}  // namespace corvella_desktop::update
