// quarnhealthdemo: the health probe against the demo's daemons. Lays out the
// demo's file server, starts the daemons, and runs the real vitalsprobe with
// the sandbox's service manager (the testbed's systemctl, told which daemons
// run and their main processes) and the real ps; prints its exit status and
// the health file it wrote.
//
// Run through scripts/demo.sh, which builds it and sets QUARN_BUILD_DIR and
// QUARN_SOURCE_DIR. Exit status 0 when the probe wrote the health file.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "stage.h"

int main() {
  if (auto why = stage::Stage::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "health demo: cannot run here: %s\n", why.c_str());
    return 1;
  }
  stage::Stage st;
  if (auto r = st.Init(); !r) {
    std::fprintf(stderr, "health demo: set-up failed: %s\n", r.message());
    return 1;
  }
  if (auto r = st.StartAgent(); !r) {
    std::fprintf(stderr, "health demo: %s\n", r.message());
    return 1;
  }
  testfix::Sandbox& box = st.world.box;
  // The units as a service manager would report them: the agent runs; the
  // scanner and the recall daemon are enabled but not started here.
  const std::string units = "tepra-quarn-agent enabled active " + std::to_string(st.agent->Pid()) +
                            "\n"
                            "tepra-quarn-scanner enabled inactive 0\n"
                            "tepra-quarn-recall-agent enabled inactive 0\n";
  std::error_code ec;
  if (agenttest::LayFirewallStandins(box)) std::filesystem::create_symlink("/usr/bin/ps", box.Path("/usr/bin/ps"), ec);
  if (!box.ReadFile("/usr/bin/systemctl") || ec || !box.WriteFile("/testbed/systemctl.units", units)) {
    std::fprintf(stderr, "health demo: cannot lay out the service manager\n");
    return 1;
  }
  std::printf("quarnagents       running as process %d\n", st.agent->Pid());

  const auto r = agenttest::RunToEnd({testfix::BuildDir() + "/bin/vitalsprobe"});
  std::printf("vitalsprobe       exit status %d%s%s\n", r.status, r.out.empty() ? "" : ", printed: ", r.out.c_str());
  const std::string path = platform::Path(platform::kHealthFile);
  const auto health = box.ReadFile(platform::kHealthFile);
  std::printf("health file       %s\n%s\n", path.c_str(), health ? health->c_str() : "(not written)");

  const auto status = st.StopAgent(SIGTERM);
  std::printf("\nquarnagents       stopped with status %d\n", status.value_or(-1));
  return r.status == 0 && health ? 0 : 1;
}
