// The Mirl shadow map through the Wirro console.
#include <atomic>
#include <chrono>

#include "foundation/qlog.h"
#include "platform/subprocess.h"
#include "storage/manage/volume_info.h"
#include "storage/vfs/lines.h"
#include "storage/vfs/vfs.h"

namespace vfs {
namespace {

// Asks the console about each mounted volume in a child process, folds continuation lines in the
// answer, and stores the token after "Shadow Mount point:" in the caller's map. A volume whose
// lookup or console run fails is passed over, so one bad volume does not end the listing. The time
// limit is the one piece of state shared between calls; it is atomic and read afresh for each run.
std::atomic<int64_t> g_console_timeout_ms{30000};

// The console's answers are a few lines; more than this is not a console.
constexpr size_t kMaxConsoleOutput = 1 << 20;
constexpr std::string_view kConsoleInput = "dummy reader";

// The console's answer for a volume, or false (logged by RunVolumeConsole).
bool RunConsole(const std::string& volume, std::string* out) {
  // The output is handed over even when the run failed, so the caller must test the result before
  // using it.
  auto [output, err] = RunVolumeConsole(volume);
  *out = std::move(output);
  return !err;
}

}  // namespace

std::pair<std::string, errs::error> RunVolumeConsole(const std::string& volume) {
  const auto limit = std::chrono::milliseconds(g_console_timeout_ms.load());
  platform::CommandResult r = platform::RunCommand(
      {"wirrocon", "volume", volume},
      {.timeout = limit, .max_output = kMaxConsoleOutput, .input = std::string(kConsoleInput), .search_path = true});
  if (r.timed_out) {
    qlog::LogFields{qlog::kUplAgent, qlog::kOpTierCreate, nullptr}.Errorf(
        "wirrocon volume %s gave no answer within %v, stopped", volume, limit);
  }
  return {std::move(r.output), r.err};
}

std::string JoinContinuationLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both the line feed and the tab are consumed, so "a\n\tb" becomes "a b"; a line feed at the
    // very end has no successor and is kept.
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\t') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void SetConsoleTimeout(std::chrono::milliseconds timeout) { g_console_timeout_ms.store(timeout.count()); }
std::chrono::milliseconds ConsoleTimeout() { return std::chrono::milliseconds(g_console_timeout_ms.load()); }

void InitMirlShadowMap(const std::vector<std::string>& volumes, std::map<std::string, std::string>& shadows) {
  const qlog::LogFields listLog{qlog::kUplAgent, qlog::kOpListVol, nullptr};
  const qlog::LogFields tierLog{qlog::kUplAgent, qlog::kOpTierCreate, nullptr};
  for (const std::string& volume : volumes) {
    manage::VolumeInfoT info;
    if (errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, volume, &info)) {
      listLog.Errorf("Error getting volume details for volume: %s", volume);
      continue;
    }
    if (info.VolumeState != "mounted") {
      listLog.Infof("Volume %s is not mounted, skipping.", volume);
      continue;
    }
    std::string raw;
    if (!RunConsole(volume, &raw)) continue;
    const std::string out = JoinContinuationLines(raw);
    tierLog.Debugf("wirrocon returned %s", out);
    // Must come before the next test, since the Quarn wording contains "Shadow Mount point" and
    // would pass it.
    if (out.find("Quarn Shadow Mount point") != std::string::npos) continue;
    if (out.find("Shadow Mount point") == std::string::npos) continue;
    const auto tokens = detail::SplitBlank(out);
    // Adding to i instead of subtracting from size() avoids unsigned wraparound with fewer than
    // four tokens and keeps tokens[i + 3] in range.
    for (size_t i = 0; i + 3 < tokens.size(); ++i) {
      if (tokens[i] != "Shadow" || tokens[i + 1] != "Mount" || tokens[i + 2] != "point:") continue;
      // The value ends at its line's end: a token that runs on past a line
      // feed carries the next line's text.
      std::string_view value = tokens[i + 3];
      value = value.substr(0, value.find('\n'));
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      tierLog.Debugf("Adding value %s", value);
      // The loop goes on after a match, so the last one in the answer wins.
      shadows[volume] = std::string(value);
    }
  }
}

}  // namespace vfs
