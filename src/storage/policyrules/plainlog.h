// The plain logger of the policy rules: one line per call through the
// process's plain logger (stdlog; standard error unless redirected),
// headed by the local date and time ("2026/12/17 01:57:09 "), a line break
// added when the message has none. It is not the logging layer (qlog): these
// diagnostics never reach the daemon's log file.
#pragma once

#include <string_view>

#include "foundation/gofmt.h"

namespace policyrules::plainlog {

// Writes one line with a single write(2).
void Print(std::string_view msg);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(gofmt::Sprintf(format, args...));
}

}  // namespace policyrules::plainlog
