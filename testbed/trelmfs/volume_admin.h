// Volume creation and removal requests of the file system's management file
// ("<volume><addVolume>" and "<volume><removeVolume>").
//
// An added volume joins the model in its pool. When the model has
// "mounting", it is also mounted as the file system would mount it: its
// backing folder <backingRoot>/<name> (with the "._YOLVAR" folder every
// volume has) is served by trelmvol at <mediaRoot>/<name>, and its line
// "<name> <mount point> trelmvol rw,relatime 0 0" is added to the mount
// table. Removing a volume takes its line out of the mount table and, for a
// volume added here, unmounts it and deletes its backing folder. The volumes
// added here are unmounted when the emulator ends on a signal.
//
// Replies: "<addVolume>"/"<removeVolume>" with a result whose description is
// "zOK success" on success; a refusal (value 2: no such pool or volume, 17:
// the name is taken, 22: a bad name, 5: the mount failed) says what failed.
#pragma once

#include <string>

#include "model.h"
#include "xmldom.h"

namespace trelmfs {

std::string AddVolumeAnswer(Model& m, const Element& req);
std::string RemoveVolumeAnswer(Model& m, const Element& req);

// Unmounts every volume that a request added (at the emulator's end).
void UnmountAddedVolumes();

}  // namespace trelmfs
