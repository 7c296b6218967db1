/*
 * Hands a finished message to stdlog, adding nothing of its own.
 */
#include "storage/policyrules/plainlog.h"

#include "foundation/stdlog.h"

namespace policyrules::plainlog {

void Print(std::string_view msg) { stdlog::Print(msg); }

}  // namespace policyrules::plainlog
