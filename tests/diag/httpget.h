// A one-shot HTTP/1.1 request over loopback for the diagnostics tests.
#pragma once

#include <cstdint>
#include <string>

namespace diagtest {

struct HttpResult {
  int status = 0;       // 0: no answer
  std::string head;     // status line and headers
  std::string body;
  std::string error;    // why there is no answer
};

// Sends `method target` to 127.0.0.1:port with "Connection: close" and reads
// the answer to its end.
HttpResult Fetch(uint16_t port, const std::string& target, const std::string& method = "GET");

// Runs `go tool pprof -top BINARY PROFILE` or `google-pprof --text BINARY
// PROFILE`; its exit status and output. (Go's reader names only functions
// outside C++ namespaces; gperftools' own names them all.)
struct PprofResult {
  int status = -1;
  std::string out;
};
// `symbolize` false adds -symbolize=none (names cost Go's reader many
// seconds on a large sanitizer binary).
PprofResult GoPprofTop(const std::string& binary, const std::string& profileBytes, bool symbolize = true);
PprofResult GooglePprofText(const std::string& binary, const std::string& profileBytes);

// The milliseconds of samples in `go tool pprof -top` output ("Showing nodes
// accounting for 880ms, ..."); -1 when the line is missing.
long GoPprofTotalMs(const std::string& out);

}  // namespace diagtest
