// A program that logs without setting the logging layer up, as the
// verify-and-repair utility does, so that the layer takes its level from
// ZooKeeper. It reads commands from standard input:
//   log TAG   writes one line at each level from debug to error, with TAG
//   quit      ends (as the programs do: no clean-up of static state while
//             the level watch still runs)
// and answers each command with "done TAG" on standard error, so a test
// knows when the lines of a command are all out.
#include <unistd.h>

#include <iostream>
#include <string>

#include "foundation/qlog.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("log ", 0) != 0) continue;
    const std::string tag = line.substr(4);
    qlog::Debugf("debug %s", tag);
    qlog::Infof("info %s", tag);
    qlog::Warnf("warning %s", tag);
    qlog::Errorf("error %s", tag);
    std::cerr << "done " << tag << std::endl;
  }
  std::cout.flush();
  ::_exit(0);
}
