// The local service: a stateful stand-in for the Corvella service that a newcomer can use on one
// machine and that the whole-journey test talks to. It keeps accounts (one demo account made at
// start), sign-in tokens, drunes, devices, one-time enrollment codes, wallets, the free chat, hosted
// models whose installs move on to ready by themselves, public drunes with a price, streamed
// answers, and the device WebSocket on which enrolled agents join and report.
//
// Everything lives in memory and goes with the object. It serves on 127.0.0.1 over plain HTTP
// through a ServiceDouble, whose request log shows what the service received.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/double/double.h"

namespace corvella_testing {

class DemoService {
 public:
  struct Options {
    std::string demo_email = "demo@corvella.test";
    std::string demo_password = "corvella-demo";
    std::string demo_name = "Demo";
    // How long each stage of a model install lasts (downloading takes two).
    std::chrono::milliseconds install_stage{1500};
    // The wait between two pieces of a streamed answer.
    std::chrono::milliseconds piece_gap{150};
  };

  DemoService();
  explicit DemoService(Options options);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  std::string base_url() const;
  const Options& options() const;
  ServiceDouble& http();

  // The service's state as JSON, for tests and for the log: {"accounts": [...], "drunes": [...],
  // "devices": [...]}; tokens and passwords are left out.
  nlohmann::json state() const;
  // The frames that agents sent on the device WebSocket, each {"device", "event", "payload"}.
  nlohmann::json frames() const;
  // The devices whose agent is joined on the WebSocket now.
  std::vector<std::string> joined() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<ServiceDouble> http_;
};

}  // namespace corvella_testing
