#include "foundation/discovery/runbin.h"

#include "platform/subprocess.h"

namespace discovery {

std::pair<errs::error, std::string> RunBin(std::string_view prefix, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const RunLimits& limits) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::CommandResult r =
      platform::RunCommand(argv, {.timeout = limits.Timeout, .max_output = limits.MaxOutput});
  // The exit status is not looked at: the output decides.
  if (!r.started) return {r.err, ""};
  if (r.timed_out)
    return {errs::New(program + ": no answer within " + std::to_string(limits.Timeout.count()) + " ms"), ""};
  if (r.truncated)
    return {errs::New(program + ": output larger than " + std::to_string(limits.MaxOutput) + " bytes"), ""};
  const std::string& out = r.output;

  // Lines as Go's line scanner gives them: "\n" ends a line, a "\r" before it
  // is dropped, a last line without "\n" counts.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    const size_t next = (end == std::string::npos) ? out.size() : end + 1;
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    if (line.size() > limits.MaxLine) return {errs::New("bufio.Scanner: token too long"), ""};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (prefix.empty()) return {nullptr, std::string(line)};
    if (line.substr(0, prefix.size()) == prefix) {
      const size_t dot = line.find('.');
      return {nullptr, dot == std::string_view::npos ? std::string() : std::string(line.substr(dot))};
    }
    pos = next;
  }
  return {errs::New("String not found"), ""};
}

}  // namespace discovery
