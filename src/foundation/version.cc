/*
 * Returns the suite's version text, fixed when the program is compiled.
 */
#include "foundation/version.h"

namespace quarn {
const char* Version() { return QUARN_VERSION_TEXT; }
}  // namespace quarn
