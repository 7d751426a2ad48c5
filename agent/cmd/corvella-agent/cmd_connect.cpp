// `connect`: the running agent. It loads the identity, builds every part in a fixed order, joins
// them to the server link through the link's callbacks, optionally offers the desktop program the
// local control API, and runs the link until SIGINT or SIGTERM (status 0) or until the service
// refuses the device's token (status 1).
#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"
#include "agent/cmd/corvella-agent/stop_signal.h"
#include "agent/cmd/corvella-agent/wiring.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/access/runner.h"
#include "agent/access/ssh.h"
#include "agent/cardlock/cardlock.h"
#include "agent/common/context.h"
#include "agent/common/log.h"
#include "agent/common/signal.h"
#include "agent/control/control.h"
#include "agent/enroll/identity.h"
#include "agent/guard/box.h"
#include "agent/inspect/report.h"
#include "agent/inspect/sampler.h"
#include "agent/jobrun/jobrun.h"
#include "agent/link/link.h"
#include "agent/modelhost/modelhost.h"
#include "agent/models/models.h"
#include "agent/place/place.h"
#include "agent/report/report.h"
#include "agent/work/isolated.h"
#include "agent/work/work.h"

namespace corvella_agent::cli {

struct ConnectFlags {
  std::string identity;
  bool control = false;
  bool insecure_open_sessions = false;
};

namespace {

using common::ContextPtr;
using namespace std::chrono_literals;

constexpr const char* kVersion = "0.7.0";
// How long a job, a session or a "gpu-" workload waits for the owner's accelerators.
constexpr auto kCardWait = 90s;
// How long the control server gets to remove its file when the agent stops.
constexpr auto kControlGrace = 3s;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void logf(const std::string& line) { common::log(line); }

std::vector<inspect::Listed> as_inspect(const std::vector<models::Listed>& list) {
  std::vector<inspect::Listed> out;
  for (const auto& m : list) out.push_back({m.name, m.context_tokens});
  return out;
}

link::InferAnswer as_link(const models::Answer& a) { return {a.status, a.body}; }

std::string kinds_text(const std::vector<std::string>& kinds) {
  std::string s = "[";
  for (size_t i = 0; i < kinds.size(); ++i) s += (i ? " " : "") + kinds[i];
  return s + "]";
}

int connect(const ConnectFlags& flags, Io io) {
  // 2. The identity.
  auto path = identity_path(flags.identity);
  if (!path) return fail(io, path.error().text);
  auto loaded = enroll::load(*path);
  if (!loaded) return fail(io, loaded.error().text);
  enroll::Identity identity = *loaded;

  // 3. The stop context and the log.
  ContextPtr stop = common::Context::background();
  StopOnSignal signals(stop);
  common::set_log_secret(identity.token);

  // 4. The error reporter.
  std::shared_ptr<report::Reporter> reporter;
  {
    auto made = report::Reporter::New(report::address_from_environment(), kVersion,
                                      {{"device_id", identity.device_id}}, {identity.token});
    if (!made) {
      logf("error reports are off: " + made.error().text);
    } else {
      reporter = *made;
      if (reporter) logf("this agent reports its own crashes to Corvella (set CORVELLA_SENTRY_DSN=off to stop)");
    }
  }
  report::Reporter* rep = reporter.get();
  // Tasks deep inside a piece of work report their faults through it too.
  report::set_process_reporter(reporter);

  std::vector<std::thread> tasks;
  auto join_tasks = [&] {
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  };

  // Everything below runs under one catch, so that a crash is reported under "connect".
  common::Status outcome;
  bool link_failed = false;
  std::shared_ptr<control::Server> server;
  std::atomic<bool> control_done{false};
  std::mutex control_mu;
  std::condition_variable control_cv;
  try {
    outcome = [&]() -> common::Status {
      // 5. The live sampler.
      std::shared_ptr<inspect::Sampler> sampler = inspect::new_sampler();
      // A fault ends the sampler alone: the readings then go without samples.
      tasks.emplace_back([sampler, stop] { report::Contain("connect", [&] { sampler->run(stop); }); });

      // 6. The accelerator lock.
      auto lock_made = cardlock::FromEnv();
      if (!lock_made) return std::unexpected(lock_made.error());
      std::shared_ptr<cardlock::Guard> cards = *lock_made;
      if (cards && cards->on()) logf("this machine's accelerators are shared: locks in " + cards->Dir);
      // Takes all shared cards (a release that does nothing when sharing is off).
      auto take_cards = [cards](const ContextPtr& ctx) -> common::Result<std::function<void()>> {
        if (!cards) return std::function<void()>([] {});
        return cards->Acquire(ctx, kCardWait);
      };

      // 7. The owner's model list.
      std::string models_path = env("CORVELLA_MODELS_FILE");
      if (models_path.empty()) models_path = place::models_file();
      auto owner_made = models::Set::load(models_path);
      if (!owner_made) return std::unexpected(owner_made.error());
      auto owner = std::make_shared<const models::Set>(std::move(*owner_made));
      if (owner->size() > 0) {
        logf("this machine serves " + std::to_string(owner->size()) + " model(s) for its owner's drune (" +
             models_path + ")");
      }

      // 8. The model host; none without a model runtime.
      std::shared_ptr<modelhost::Host> host;
      if (auto config = modelhost::config_from_env(place::runtime(), place::models_dir())) {
        // 10 (in part). The owner's names count as taken; the host logs through us.
        config->is_taken = [owner](const std::string& name) { return owner->has(name); };
        config->logf = logf;
        host = std::make_shared<modelhost::Host>(std::move(*config));
      }

      // 9. The control server.
      if (flags.control) {
        std::string home = place::home();
        if (home.empty()) return common::fail("--control: cannot find a folder to keep the control file in");
        server = std::make_shared<control::Server>(home);
        server->logf = [](std::string_view line) { logf(std::string(line)); };
        server->Open();
        if (server->Paused()) {
          logf("this machine is paused by its owner: it answers nothing until it is resumed");
          if (host) host->pause();
        }
      }
      auto paused = [&server] { return control::Server::Paused(server.get()); };

      // 10. Start the model host.
      if (host) {
        if (auto started = host->start(stop); !started) {
          logf("this machine will not host models: " + started.error().text);
          host.reset();
        } else {
          logf("this machine hosts models its owner picks: runtime " + host->config().runtime + ", files in " +
               host->config().dir);
        }
      }

      // 11, 12. The job runner and the pinned key.
      std::string python = env("CORVELLA_PYTHON");
      auto jobs = std::make_shared<jobrun::Runner>();
      jobs->Server = identity.server;
      jobs->DeviceID = identity.device_id;
      jobs->Token = identity.token;
      jobs->Interpreter = python.empty() ? "python3" : python;
      jobs->Logf = [](std::string_view line) { logf(std::string(line)); };
      jobs->SetServerKey(identity.manifest_key);
      auto key_mu = std::make_shared<std::mutex>();
      auto pinned = std::make_shared<std::string>(identity.manifest_key);

      // 13. The session runner, reading the pinned key under its lock.
      auto sessions = std::make_shared<access::Runner>();
      sessions->Server = identity.server;
      sessions->DeviceID = identity.device_id;
      sessions->Token = identity.token;
      sessions->SSH = access::SSHFromEnv();
      sessions->Logf = logf;
      sessions->Key = [key_mu, pinned]() -> std::optional<std::string> {
        std::lock_guard lock(*key_mu);
        if (pinned->empty()) return std::nullopt;
        return *pinned;
      };
      // 14. Unboxed sessions, only when asked for.
      if (flags.insecure_open_sessions) {
        if (auto allowed = sessions->AllowOpenSessions(); !allowed) {
          return common::fail("--insecure-open-sessions: " + allowed.error().text);
        }
        logf("WARNING: interactive sessions run WITHOUT ISOLATION (--insecure-open-sessions). This is for trying "
             "things out against a server on this machine and for nothing else.");
      }
      // 15. Session keys whose time has passed leave the tenant account's authorized_keys.
      if (sessions->SSH.Ready()) {
        if (auto pruned = access::PruneKeys(sessions->SSH.AuthorizedKeys, std::chrono::system_clock::now()); !pruned) {
          logf("could not tidy the tenant account's authorized_keys: " + pruned.error().text);
        }
      }
      // 16. The session kinds this machine gives.
      std::vector<std::string> kinds = sessions->Kinds();

      // 17. The built-in workloads.
      std::map<std::string, link::Workload> workloads;
      for (auto& [name, workload] : work::builtin(work::machine_bench_options())) {
        link::Workload w = workload;
        if (name.starts_with("gpu-") && cards && cards->on()) w = holding_cards(std::move(w), take_cards);
        workloads[name] = reporting(std::move(w), rep, "workload " + name);
      }

      // 18. The model host's changes and whether jobs can be boxed.
      auto models_changed = std::make_shared<common::Signal>();
      if (host) {
        std::weak_ptr<modelhost::Host> weak = host;
        host->changes().set_waker([weak, models_changed] {
          if (auto h = weak.lock(); h && h->changes().take()) models_changed->notify();
        });
      }
      common::Status can_box = guard::CanIsolate();

      auto model_report = [owner, host]() {
        modelhost::Report r = host ? host->report() : modelhost::Report{};
        r.put_first(owner->listed());
        return r;
      };

      // 19. The link.
      link::Client client;
      client.Server = identity.server;
      client.DeviceID = identity.device_id;
      client.Token = identity.token;
      client.Logf = logf;
      client.Crashed = [rep](std::string_view where) { report::report_crash(rep, where); };
      client.Readings = [sampler, cards, paused, stop]() {
        link::Readings r;
        if (auto s = sampler->latest()) {
          if (!s->gpus.empty()) {
            std::vector<link::GPUReading> gpus;
            for (const auto& g : s->gpus)
              gpus.push_back({g.util_pct, g.memory_used_mb, g.memory_total_mb, g.temperature_c, g.power_w});
            r.GPUs = std::move(gpus);
            r.PowerW = s->power_w;
          }
          r.NetRxKbps = s->net_rx_kbps;
          r.NetTxKbps = s->net_tx_kbps;
        }
        bool owner_busy = cards && !cards->Free(stop);
        r.State = owner_busy || paused() ? "paused" : "idle";
        return r;
      };
      // Only the card-lock check waits (for a card to come free, for the owner's job queue).
      client.ReadingsWait = cards != nullptr;
      bool open_sessions = flags.insecure_open_sessions;
      client.Inspect = [owner, host, kinds, open_sessions](const ContextPtr& ctx) {
        inspect::Isolation isolation;
        isolation.tiers = [] { return guard::Tiers(); };
        isolation.container_runtime = [](const ContextPtr& c) { return guard::ContainerRuntime(c); };
        isolation.kvm = [] { return guard::KVM(); };
        std::vector<models::Listed> listed = owner->listed();
        if (host) {
          for (const auto& m : host->report().models) listed.push_back(m);
        }
        return inspect::link_report(ctx, isolation, kinds, as_inspect(listed), open_sessions).to_json();
      };
      client.Workloads = workloads;
      client.Infer = [paused, host, owner, rep](const ContextPtr& ctx, const std::string& model,
                                                const std::string& body) {
        return guarded(rep, "model call", as_link(models::problem(500, "the model call failed")), [&] {
          if (paused()) return as_link(modelhost::paused_answer());
          if (host) {
            if (auto a = host->chat_stream(ctx, model, body, nullptr)) return as_link(*a);
          }
          return as_link(owner->chat(ctx, model, body));
        });
      };
      client.InferStream = [paused, host, owner, rep](const ContextPtr& ctx, const std::string& model,
                                                      const std::string& body, const link::Emit& emit) {
        return guarded(rep, "model call", as_link(models::problem(500, "the model call failed")), [&] {
          if (paused()) return as_link(modelhost::paused_answer());
          // Both proxies hand on only pieces they have read as JSON objects.
          models::Sender send = [&emit](const std::string& piece) { return emit.checked(piece); };
          if (host) {
            if (auto a = host->chat_stream(ctx, model, body, &send)) return as_link(*a);
          }
          return as_link(owner->chat_stream(ctx, model, body, send));
        });
      };
      client.Models = [model_report] { return model_report().to_json(); };
      client.ModelsChanged = models_changed;
      client.ModelOrder = [host, rep](const std::string& verb, const std::string& order) -> common::Status {
        return guarded(rep, "model order", common::Status(common::fail(modelhost::kInvalid)),
                       [&] { return modelhost::order(host.get(), verb, order); });
      };
      client.VolumeDelete = [jobs, rep](const ContextPtr& ctx, const std::string& id, const std::string& envelope) {
        guarded_void(rep, "volume", [&] { jobs->VolumeDelete(ctx, id, envelope); });
      };
      client.Job = job_task(
          rep, paused, take_cards, [jobs](const std::string& id, const std::string& reason) { jobs->Refuse(id, reason); },
          [jobs](const ContextPtr& ctx, const std::string& id, const std::string& envelope) {
            jobs->Run(ctx, id, envelope);
          });
      client.CanRunJobs = can_box.has_value();
      client.Access = session_task(rep, take_cards,
                                   [sessions](const ContextPtr& ctx, const std::string& id,
                                              const std::string& envelope) { sessions->Run(ctx, id, envelope); });
      client.AccessEnd = [sessions](const std::string& id) { sessions->End(id); };
      // pinKey: the key named in a join answer.
      std::string ident_path = *path;
      client.OnManifestKey = [jobs, key_mu, pinned, &identity, ident_path](const std::string& key) {
        std::string held = jobs->ServerKey();
        if (!held.empty()) {
          if (held != key) {
            logf("the server now names a different signing key; keeping the one pinned at enrollment (enroll "
                 "again to change it)");
          }
          return;
        }
        jobs->SetServerKey(key);
        identity.manifest_key = key;
        {
          std::lock_guard lock(*key_mu);
          *pinned = key;
        }
        if (auto saved = enroll::save(ident_path, identity); !saved) {
          logf("could not save the server's signing key: " + saved.error().text);
        }
      };
      auto connected = std::make_shared<std::atomic<bool>>(false);

      // 20. The control server.
      if (server) {
        client.OnConnected = [connected](bool on) { *connected = on; };
        bool can_run_jobs = client.CanRunJobs;
        server->status = [&identity, connected, can_run_jobs, model_report] {
          control::Status s;
          s.version = kVersion;
          s.device_id = identity.device_id;
          s.name = identity.name;
          s.server = identity.server;
          s.connected = connected->load();
          s.can_run_jobs = can_run_jobs;
          s.models = model_report().to_json();
          return s;
        };
        server->on_pause = [host](bool on) {
          if (on) {
            logf("paused by this machine's owner");
            if (host) host->pause();
          } else {
            logf("resumed by this machine's owner");
            if (host) host->resume();
          }
        };
        tasks.emplace_back([server, stop, &control_done, &control_mu, &control_cv] {
          report::Contain("connect", [&] {
            if (auto ran = server->Run(stop); !ran) logf("the desktop app cannot reach this agent: " + ran.error().text);
          });
          std::lock_guard lock(control_mu);
          control_done = true;
          control_cv.notify_all();
        });
      }

      // 21, 22.
      if (!can_box) logf("customer jobs are off on this machine: " + can_box.error().text);
      if (!kinds.empty()) {
        logf("interactive access on this machine: " + kinds_text(kinds));
      } else {
        client.Access = nullptr;
        client.AccessEnd = nullptr;
        logf("interactive access is off on this machine");
      }

      // 23. The link.
      logf("connecting to " + identity.server + " as device " + identity.device_id);
      common::Status ran = client.Run(stop);

      // Stopping: end the stop context, give the control server its time to remove its file.
      bool failed = !ran && !stop->done();
      stop->cancel();
      if (server) {
        std::unique_lock lock(control_mu);
        control_cv.wait_for(lock, kControlGrace, [&] { return control_done.load(); });
      }
      if (failed) {
        link_failed = true;
        return ran;
      }
      return {};
    }();
  } catch (...) {
    report::report_crash(rep, "connect");
    stop->cancel();
    outcome = common::fail("the agent stopped after an internal fault");
  }
  stop->cancel();
  join_tasks();
  report::set_process_reporter(nullptr);

  if (!outcome) {
    if (link_failed && !outcome.error().is(link::kTokenRefused) && rep) rep->Error("connect", outcome.error());
    return fail(io, outcome.error().text);
  }
  return 0;
}

}  // namespace

int cmd_connect(const std::vector<std::string>& args, Io io) {
  FlagSet flags("connect");
  auto* identity = flags.text("identity", "", "where the identity is kept");
  auto* control = flags.toggle(
      "control",
      "let the desktop app on this computer see the agent's status and pause it (see package control)");
  auto* open = flags.toggle("insecure-open-sessions",
                            "run interactive sessions without the box: only for trying things out "
                            "against a server on this same machine");
  if (auto outcome = flags.parse(args, io.err); outcome != FlagSet::Outcome::ok)
    return FlagSet::exit_status(outcome);
  return connect(ConnectFlags{*identity, *control, *open}, io);
}

}  // namespace corvella_agent::cli
