// Shared inside the tier library only.
#pragma once

#include "agent/tier/tier.h"

namespace agent {

// Announces the tier from the state `from` on: the Wirro request unless
// `from` says it was accepted, the CIFS request unless `from` says that one
// was, then VOL_TIERED. AddTierPairings starts from VOL_UNTIERED.
errs::error CompletePairings(Tier& tier, int from);

}  // namespace agent
