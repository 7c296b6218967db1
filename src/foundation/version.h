// The suite's version text, printed by every program's version option.
#pragma once

#define QUARN_VERSION_TEXT "0.1.0"

namespace quarn {
const char* Version();
}  // namespace quarn
