// Download and digest of a large model file from a local HTTPS host: the model host (hashing while
// it downloads) against `curl -o` followed by `sha256sum` of the same file, in the same run.
//
//   bench_models_download [MiB] [rounds]
#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <openssl/evp.h>
#include <random>
#include <string>

#include "agent/common/process.h"
#include "agent/modelhost/modelhost.h"
#include "testing/double/double.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlock = 1 << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string sha256_of_blocks(const std::string& block, size_t count) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t i = 0; i < count; ++i) EVP_DigestUpdate(ctx, block.data(), block.size());
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// Runs a command to its end; gives its standard output, or nullopt when it failed.
std::optional<std::string> run(std::vector<std::string> argv) {
  common::Command cmd;
  cmd.argv = std::move(argv);
  auto out = common::run(cmd, common::Context::background());
  if (!out || out->exit_code != 0) return std::nullopt;
  return out->out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  std::string block(kBlock, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < kBlock; i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  const std::string digest = sha256_of_blocks(block, mib);
  const int64_t size = static_cast<int64_t>(mib * kBlock);

  corvella_testing::ServiceDouble files(corvella_testing::ServiceDouble::Options{.tls = true});
  files.route("GET", "/big.gguf", [&](const corvella_testing::HttpRequest&) {
    corvella_testing::HttpResponse r;
    r.content_type = "application/octet-stream";
    r.stream = [&](corvella_testing::BodyWriter& w) {
      for (size_t i = 0; i < mib; ++i) {
        if (!w.write(block)) return;
      }
    };
    return r;
  });
  const std::string url = files.base_url() + "/big.gguf";
  char tmpl[] = "/tmp/bench_download.XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);

  double best_ref = 1e9, best_curl = 0, best_sum = 0, best_host = 1e9;
  for (int r = 0; r < rounds; ++r) {
    // Reference: curl to a file, then sha256sum of it.
    const std::string ref = tmp + "/ref.bin";
    auto t0 = Clock::now();
    if (!run({"curl", "-sS", "--fail", "--cacert", files.ca_file(), "-o", ref, url})) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    double curl_s = seconds_since(t0);
    auto t1 = Clock::now();
    auto sum = run({"sha256sum", ref});
    double sum_s = seconds_since(t1);
    if (!sum || sum->substr(0, 64) != digest) {
      std::fprintf(stderr, "sha256sum does not agree\n");
      return 1;
    }
    fs::remove(ref);
    if (curl_s + sum_s < best_ref) {
      best_ref = curl_s + sum_s;
      best_curl = curl_s;
      best_sum = sum_s;
    }

    // The model host: from the order until the checked file is in place.
    std::mutex mu;
    std::condition_variable cv;
    std::string state;
    modelhost::Config config;
    config.dir = tmp + "/models";
    config.runtime = std::string(CORVELLA_STANDINS) + "/llama-server";
    config.hosts = {"127.0.0.1"};
    config.ca_file = files.ca_file();
    config.observer = [&](const std::string&, const std::string& s, const std::string&) {
      std::lock_guard lock(mu);
      state = s;
      cv.notify_all();
    };
    double host_s = 0;
    {
      modelhost::Host host(config);
      if (auto st = host.start(common::Context::background()); !st) {
        std::fprintf(stderr, "%s\n", st.error().text.c_str());
        return 1;
      }
      auto t2 = Clock::now();
      if (auto st = host.install({"big", url, digest, size, 4096}); !st) {
        std::fprintf(stderr, "refused: %s\n", st.error().text.c_str());
        return 1;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return state == "starting" || state == "failed"; });
      host_s = seconds_since(t2);
      if (state == "failed") {
        std::fprintf(stderr, "the download failed: %s\n", host.report().installs.at(0).detail.c_str());
        return 1;
      }
    }
    if (fs::file_size(config.dir + "/big.gguf") != static_cast<uintmax_t>(size)) {
      std::fprintf(stderr, "the model file has the wrong size\n");
      return 1;
    }
    fs::remove_all(config.dir);
    best_host = std::min(best_host, host_s);
  }
  fs::remove_all(tmp);

  double mb = static_cast<double>(size) / 1e6;
  std::printf("download and digest of %zu MiB over local HTTPS, best of %d rounds each\n", mib, rounds);
  std::printf("curl -o + sha256sum   %6.2f s  (%7.1f MB/s)   [curl %.2f s, sha256sum %.2f s]\n", best_ref,
              mb / best_ref, best_curl, best_sum);
  std::printf("model host            %6.2f s  (%7.1f MB/s)\n", best_host, mb / best_host);
  std::printf("throughput ratio (host / reference): %.3f   (goal >= 0.9)\n", best_ref / best_host);
  return 0;
}
