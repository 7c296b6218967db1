// stdlog: the process's plain logger, as Go's standard "log" logger writes:
// each call is one line headed by the local date and time
// ("2026/12/17 01:57:09 "), with a line break added when the message has
// none. It goes to standard error until SetOutput names another file.
//
// It is not the levelled logging layer (qlog): code that keeps a plain log
// of its own (the policy rules' diagnostics, the utility's log file) writes
// here. Calls from many threads are serialised; each line is one write(2).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "foundation/gofmt.h"

namespace stdlog {

// Makes `fd` the output (standard error is 2). The caller keeps it open.
void SetOutput(int fd);
int Output();

// Writes one line.
void Print(std::string_view msg);

// Go's log.Printf: the format with Go's verbs.
template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(gofmt::Sprintf(format, args...));
}
// Go's log.Print: operands as fmt.Sprint joins them (a blank only between
// two operands that are both not text).
template <class... A>
void PrintValues(const A&... args) {
  Print(gofmt::Sprint(args...));
}
// Go's log.Println: operands joined by blanks.
template <class... A>
void Println(const A&... args) {
  std::string line;
  bool first = true;
  ((line += first ? "" : " ", line += gofmt::Sprint(args), first = false), ...);
  Print(line);
}

// The line head for local time `t`: "2026/12/17 01:57:09 ".
std::string Header(std::time_t t);

}  // namespace stdlog
