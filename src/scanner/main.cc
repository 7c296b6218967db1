// quarnscanner: entry point. The program's start-up comes with its own work; until then
// it only names itself.
#include <cstdio>

#include "foundation/version.h"

int main(int argc, char** argv) {
  std::printf("quarnscanner %s\n", quarn::Version());
  return 0;
}
