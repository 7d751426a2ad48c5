#include "agent/cmd/corvella-agent/cli.h"

#include "agent/enroll/identity.h"

namespace corvella_agent::cli {

const char* const kUsage =
    "usage:\n"
    "  corvella-agent enroll --server https://HOST --code CV-XXXX-XXXX-XXXX --name NAME\n"
    "  corvella-agent connect [--control] [--insecure-open-sessions]\n"
    "  corvella-agent forget                       (remove this machine's identity, to uninstall or "
    "enroll afresh)\n"
    "  corvella-agent run --manifest FILE --dir DIR --server-key HEX [--python PATH]\n"
    "  corvella-agent bench [--seconds N] [--fill-pct N]\n"
    "  corvella-agent tenant-shell --session ID    (run by sshd for a customer's key, never by hand)\n"
    "  corvella-agent tenant-box --session ID      (run by tenant-shell through sudo)";

int fail(Io io, std::string_view message) {
  io.err << "corvella-agent: " << message << "\n";
  io.err.flush();
  return 1;
}

common::Result<std::string> identity_path(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto path = enroll::default_path();
  if (!path) return common::fail("cannot find a folder to keep the identity in: " + path.error().text);
  return *path;
}

int main(const std::vector<std::string>& args, Io io) {
  if (args.empty()) return fail(io, kUsage);
  const std::string& sub = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "run") return cmd_run(rest, io);
  if (sub == "bench") return cmd_bench(rest, io);
  if (sub == "enroll") return cmd_enroll(rest, io);
  if (sub == "forget") return cmd_forget(rest, io);
  if (sub == "connect") return cmd_connect(rest, io);
  if (sub == "tenant-box") return cmd_tenant(true, rest, io);
  if (sub == "tenant-shell") return cmd_tenant(false, rest, io);
  return fail(io, kUsage);
}

}  // namespace corvella_agent::cli
