#include "foundation/discovery/runbin.h"

#include <string.h>

#include "platform/subprocess.h"

namespace discovery {

namespace {

// The line RunBin picks from `out`, into `result`.
errs::error PickLine(std::string_view prefix, const std::string& out, size_t maxLine, std::string& result) {
  // Lines as Go's line scanner gives them: "\n" ends a line, a "\r" before it
  // is dropped, a last line without "\n" counts.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    const size_t next = (end == std::string::npos) ? out.size() : end + 1;
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    if (line.size() > maxLine) return errs::New("bufio.Scanner: token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (prefix.empty()) {
      result.assign(line);
      return nullptr;
    }
    if (line.substr(0, prefix.size()) == prefix) {
      const size_t dot = line.find('.');
      result.assign(dot == std::string_view::npos ? std::string_view() : line.substr(dot));
      return nullptr;
    }
    pos = next;
  }
  return errs::New("String not found");
}

}  // namespace

errs::error RunBinInto(std::string_view prefix, const std::string& program, const std::vector<std::string>& args,
                       const RunLimits& limits, std::string& result) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CommandResult r =
      platform::RunCommand(argv, {.timeout = limits.Timeout, .max_output = limits.MaxOutput});
  // The exit status is not looked at: the output decides.
  errs::error err;
  if (!r.started) {
    err = r.err;
  } else if (r.timed_out) {
    err = errs::New(program + ": no answer within " + std::to_string(limits.Timeout.count()) + " ms");
  } else if (r.truncated) {
    err = errs::New(program + ": output larger than " + std::to_string(limits.MaxOutput) + " bytes");
  } else {
    err = PickLine(prefix, r.output, limits.MaxLine, result);
  }
  // The output may hold the password.
  ::explicit_bzero(r.output.data(), r.output.size());
  return err;
}

std::pair<errs::error, std::string> RunBin(std::string_view prefix, const std::string& program,
                                           const std::vector<std::string>& args, const RunLimits& limits) {
  std::pair<errs::error, std::string> out;
  out.first = RunBinInto(prefix, program, args, limits, out.second);
  return out;
}

}  // namespace discovery
