// The emulator's "mounting" setting for a sandbox root: volumes that a
// management-file request adds are mounted where VolumeMount mounts its
// volumes (<root>/media/trelm/<name>, backed by <root>/.trelmvol/<name>) and
// listed in <root>/etc/mtab.
//
//   model["mounting"] = trelmfs::VolumeMounting(box.Root());
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace trelmfs {

nlohmann::json VolumeMounting(const std::string& root);

}  // namespace trelmfs
