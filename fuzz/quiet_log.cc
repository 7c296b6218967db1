// Linked into the targets whose code under test logs: log lines at error
// level only, and nowhere.
#include "foundation/qlog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qlog::QlogInit(qlog::Logger{-1, "error", ""});
  return 0;
}
