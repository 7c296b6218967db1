// Shared start of the benchmarks that run against the simulated server: a
// sandbox root, quarnsim without body logging, and an HTTPS client.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "wire/https/client.h"

namespace benchsetup {

// Prints what failed and returns false.
inline bool StartSimAndClient(const char* build_dir, testfix::Sandbox& box, testfix::QuarnSim& sim,
                              std::shared_ptr<https::Client>& client) {
  if (testfix::BuildDir().empty()) setenv("QUARN_BUILD_DIR", build_dir, 1);
  if (auto r = box.Init(); !r) {
    std::fprintf(stderr, "sandbox: %s\n", r.message());
    return false;
  }
  if (auto r = sim.Start({.extra_args = {"-log-body-max", "0"}}); !r) {
    std::fprintf(stderr, "quarnsim: %s\n", r.message());
    return false;
  }
  auto [c, err] = https::Client::New(https::DefaultOptions());
  if (err) {
    std::fprintf(stderr, "client: %s\n", err.Error().c_str());
    return false;
  }
  client = c;
  return true;
}

}  // namespace benchsetup
