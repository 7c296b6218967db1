// Test helper, run as another process:
//   sharemode_holder DB PATH   holds a share-mode entry on PATH: prints
//                              "locked <rc>", then waits until its standard
//                              input closes or it is killed;
//   sharemode_holder --dump DB prints every record as "<key hex> <value hex>"
//                              lines (TDB refuses a second handle on one file
//                              inside one process, so tests read it from here).
#include <fcntl.h>
#include <tdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sharemode.h"

namespace {

void PrintHex(const TDB_DATA& d) {
  for (size_t i = 0; i < d.dsize; ++i) std::printf("%02x", d.dptr[i]);
}

int Dump(const char* db) {
  TDB_CONTEXT* t = tdb_open(db, 0, TDB_DEFAULT, O_RDONLY, 0);
  if (t == nullptr) return 0;  // no database: no records
  for (TDB_DATA k = tdb_firstkey(t); k.dptr != nullptr;) {
    TDB_DATA v = tdb_fetch(t, k);
    PrintHex(k);
    std::printf(" ");
    PrintHex(v);
    std::printf("\n");
    free(v.dptr);
    TDB_DATA next = tdb_nextkey(t, k);
    free(k.dptr);
    k = next;
  }
  tdb_close(t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dump") return Dump(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: sharemode_holder DB PATH | --dump DB\n");
    return 2;
  }
  sharemode::OpenDatabaseAt(argv[1]);
  int rc = sharemode::LockFile(argv[2], 0, 0);
  std::printf("locked %d\n", rc);
  std::fflush(stdout);
  char buf[16];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
