// The emulator's "mounting" setting for a sandbox root: volumes that a
// management-file request adds are mounted where VolumeMount mounts its
// volumes (<root>/media/trelm/<name>, backed by <root>/.trelmvol/<name>) and
// listed in <root>/etc/mtab.
//
//   model["mounting"] = trelmfs::VolumeMounting(box.Root());
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace trelmfs {

nlohmann::json VolumeMounting(const std::string& root);

// Whether `path` is the root of a FUSE mount.
bool IsFuseMount(const std::string& path);

// Ends the harness's child `*pid` (SIGTERM, SIGKILL after 10 s), reaps it
// and sets `*pid` to -1; nothing when it is not positive.
void EndChild(pid_t* pid);

}  // namespace trelmfs
