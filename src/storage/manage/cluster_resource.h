// Load, unload and monitor scripts of a Haldo cluster resource, and the line
// edits that keep a tier's secondary volume out of them.
//
// A pool's cluster resource mounts each volume from its load script
// ("exit_on_error wirrocon mount <volume>=...") and checks it from its monitor
// script ("exit_on_error wirrocon volume <volume>"). When a primary volume
// gets a secondary (cloud-backed) volume, the secondary's lines are commented
// out; removing a tier checks the load script and writes both back.
//
// Scripts travel as raw XML content: read without unescaping and written back
// unchanged. Requests go through DoVFSRequest with the operation "LISTVOL".
// The two update operations serialise on the resource's name within the
// process, so two tier operations on one clustered pool cannot lose each
// other's edits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace manage {

// Each script handed to SetResourceScript may hold at most this many bytes.
inline constexpr size_t kMaxResourceScriptBytes = 3200;

// The scripts as read; a script element missing from the reply reads as an
// empty script with its Has flag false.
struct ResourceScriptsT {
  std::string Load, Unload, Monitor;
  bool HasLoad = false, HasUnload = false, HasMonitor = false;
};

// Reads the resource's scripts from the cluster service.
errs::error GetResourceScript(std::string_view resource, ResourceScriptsT* scripts);

// Writes the load and monitor scripts (the unload script is size-checked but
// never sent). Every script over kMaxResourceScriptBytes is refused with
// "Error updating cluster script" before anything is sent; a refusing result
// is "Error updating cluster resource script".
errs::error SetResourceScript(std::string_view resource, std::string_view load, std::string_view unload,
                              std::string_view monitor);

// Comments out the secondary's mount line(s), adding " # Quarn Paired
// shadow"; the primary's mount line must be present. Every line of the
// result ends with a line feed (carriage returns before line feeds dropped).
errs::error ModifyLoadScriptForCreateTier(std::string_view load, std::string_view primary,
                                          std::string_view secondary, std::string* out);
// Comments out the monitor line(s) of the secondary.
errs::error ModifyMonitorScriptForCreateTier(std::string_view monitor, std::string_view secondary,
                                             std::string* out);
// Checks the primary's mount line; lines pass unchanged (line ends normalised).
errs::error ModifyLoadScriptForRemoveTier(std::string_view load, std::string_view primary,
                                          std::string_view secondary, std::string* out);

// Read, edit and write back the resource's scripts for a new tier. Nothing is
// written unless the read and both edits succeeded.
errs::error UpdateClusterScriptForCreateTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary);
// Read, check and write back the resource's scripts for a removed tier.
// Nothing is written when the reply lacks the load or monitor script: a
// script that could not be read is never written back as empty.
errs::error UpdateClusterScriptForRemoveTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary);

}  // namespace manage
