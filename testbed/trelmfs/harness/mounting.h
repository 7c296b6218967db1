// The emulator's "mounting" setting for a sandbox root: volumes that a
// management-file request adds are mounted where VolumeMount mounts its
// volumes (<root>/media/trelm/<name>, backed by <root>/.trelmvol/<name>) and
// listed in <root>/etc/mtab.
//
//   model["mounting"] = trelmfs::VolumeMounting(box.Root());
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelmfs {

nlohmann::json VolumeMounting(const std::string& root);

// Whether `path` is the root of a FUSE mount.
bool IsFuseMount(const std::string& path);

// Starts `argv` (its program first) as a child that gets SIGTERM when this
// process ends; -1 with `*err` set when it cannot be started.
pid_t StartChild(std::vector<std::string> argv, std::string* err);

// Waits up to 15 s until `mnt` is a FUSE mount (the child's `name` goes into
// the errors) and `ready()` holds. False
// with `*err` set when the child `*pid` ended first (then `*pid` is -1) or
// the time ran out (the child is left for the caller to end).
bool WaitForMount(pid_t* pid, const std::string& name, const std::string& mnt, const std::function<bool()>& ready, std::string* err);

// Ends the harness's child `*pid` (SIGTERM, SIGKILL after 10 s), reaps it
// and sets `*pid` to -1; nothing when it is not positive.
void EndChild(pid_t* pid);

}  // namespace trelmfs
