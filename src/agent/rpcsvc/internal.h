// Shared inside the service's library only.
#pragma once

#include "agent/rpcsvc/service.h"

namespace agent {

// The hooks in force, every field set (defaults where none was installed).
ServiceHooks Hooks();

}  // namespace agent
