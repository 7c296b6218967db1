// The volume scan of the demo: on the end-to-end stage (sandbox file server,
// emulated volumes, quarnsim, the real quarnagents) quarnscanner runs one
// scan of VOL1, started as the Quarn server starts it (Go's net/rpc), and
// the demo prints what the server's collector received.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "scanner_stage.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Returns 1 so that main can print the reason and end in one statement. A log of 5000 bytes is
// shown from byte 904 on.
int Fail(const std::string& what, stage::ScannerStage& sc) {
  std::fprintf(stderr, "scan demo: %s\n--- scanner log (last 4 KiB) ---\n", what.c_str());
  const std::string log = sc.Log();
  std::fprintf(stderr, "%s\n", log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
  return 1;
}

}  // namespace

int main() {
  if (auto why = stage::Stage::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "scan demo: cannot run here: %s\n", why.c_str());
    return 1;
  }
  stage::Stage st;
  if (auto r = st.Init(); !r) {
    std::fprintf(stderr, "scan demo: set-up failed: %s\n", r.message());
    return 1;
  }
  // Built on `st` and declared after it, so it is destroyed first.
  stage::ScannerStage sc(st);
  if (auto r = sc.Prepared(); !r) return Fail(r.message(), sc);

  // A sample tree: 12 folders of 25 files each, two levels deep.
  stage::Tree tree;
  // Folder part-5 lies in proj-1 (5 % 4), which gives 4 proj and 12 part folders, the 16 that the
  // final check counts on. Sizes run from 512 to 2048 bytes, and since f stays below 100 each of
  // the 300 files has its own seed.
  for (int d = 0; d < 12; ++d)
    for (int f = 0; f < 25; ++f)
      tree["proj-" + std::to_string(d % 4) + "/part-" + std::to_string(d) + "/file-" + std::to_string(f) + ".dat"] =
          stage::Content(512 + f * 64, static_cast<uint32_t>(d * 100 + f));
  if (!stage::WriteTree(st.Primary(), tree)) return Fail("sample tree not written", sc);
  std::printf("sample tree       %zu files in 16 folders on VOL1 at %s\n", tree.size(), st.Primary().c_str());

  if (auto r = st.StartAgent(); !r) return Fail(std::string("agent: ") + r.message(), sc);
  std::printf("quarnagents       started; tier VOL1 -> SEC1\n");
  if (auto r = sc.Start(); !r) return Fail(r.message(), sc);
  std::printf("quarnscanner      started, registered with the collector, serving its RPC service\n");

  constexpr uint32_t kRun = 1;
  const auto start = std::chrono::steady_clock::now();
  const json reply = sc.Call("StartScannerHandler", {{"ScannerRunConfig", {{"ScannerRunID", kRun}}}});
  // Success is an empty error string. The default "x" makes a reply without that field count as a
  // failure.
  if (reply.value("error", "x") != "") return Fail("StartScannerHandler: " + reply.dump(), sc);
  // The state stays empty until the run has ended. Any end stops the wait, a failed one too;
  // whether it was "completed" is judged last.
  if (!agenttest::Eventually([&] { return !sc.RunState(kRun).empty(); }, 120s))
    return Fail("the scan run did not end within 120 s", sc);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const json coll = sc.Collector();
  // A const json must not be indexed with a missing key, hence the test first. The empty object
  // stands for a volume the collector knows nothing of and leaves all counts at 0. The conditional
  // yields a temporary, which the reference keeps alive.
  const json& vol = coll["volumes"].contains(stage::kVol1Id) ? coll["volumes"][stage::kVol1Id] : json::object();
  size_t files = 0, dirs = 0, records = 0;
  if (vol.contains("files")) {
    // An entry without "isDir" counts as a file.
    for (const auto& [id, f] : vol["files"].items()) (f.value("isDir", false) ? dirs : files)++;
  }
  // files and dirs count distinct ids, while records adds up the totals of the batches.
  const size_t batches = vol.contains("batches") ? vol["batches"].size() : 0;
  if (vol.contains("batches"))
    for (const auto& b : vol["batches"]) records += b.value("files", 0u);
  std::printf("\nscan run %u        status \"%s\" in %.2f s\n", kRun, sc.RunState(kRun).c_str(), secs);
  std::printf("  collector got   %zu files, %zu directories (%zu records in %zu batches, %d duplicates)\n", files,
              dirs, records, batches, vol.value("duplicates", 0));
  const auto statuses = sc.Vol1Statuses();
  std::string shown;
  // Keeps the part before the slash: "completed/Scanning succesfully completed" shows as
  // "completed". A status without a slash is shown whole.
  for (const auto& s : statuses) shown += (shown.empty() ? "" : " -> ") + s.substr(0, s.find('/'));
  std::printf("  VOL1 statuses   %s\n", shown.c_str());

  const auto status = sc.Stop(SIGTERM);
  std::printf("quarnscanner      stopped with status %d\n", status.value_or(-1));
  st.StopAgent(SIGTERM);
  // The file count must match exactly, but directories beyond the 16 are accepted. A scanner that
  // gave no exit status fails too, as an empty optional never equals 0. The agent's own status is
  // not judged.
  const bool ok = sc.RunState(kRun) == "completed" && files == tree.size() && dirs >= 16 && status == 0;
  if (!ok) return Fail("the scan did not deliver the whole tree", sc);
  return 0;
}
