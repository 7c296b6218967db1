// The fuzz targets run without a ZooKeeper ensemble (and its client's
// connection code is not built with clang here): asked for the log level,
// this stand-in answers with an error at once, so the level the target gives
// the log layer stays.
#include "foundation/qzk/qzk.h"

namespace qzk {

LevelWatch GetLogLevelW() { return LevelWatch{"", nullptr, errs::New("no ZooKeeper in a fuzz target")}; }

void ResetForTest() {}

}  // namespace qzk
