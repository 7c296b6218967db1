// Test harness for the volume emulator: mounts one Trelm volume (trelmvol)
// inside a sandbox root and lists it in the sandbox's mount table.
//
//   trelmfs::VolumeMount vol;
//   if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(vol.Start(box.Root(), "VOL1", &err)) << err;
//   // <root>/media/trelm/VOL1 is the volume, <root>/.trelmvol/VOL1 its backing folder,
//   // <root>/etc/mtab has "VOL1 <mount point> trelmvol rw 0 0"
//   // <root>/.trelmvol/VOL1.events journals its file operations: give it to
//   // the management-file emulator as the volume's "eventJournal" for its
//   // event lists to record them
//
// Declare it after the sandbox, so that it unmounts before the sandbox goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace trelmfs {

class VolumeMount {
 public:
  // Why volumes cannot be mounted here, or empty when they can.
  static std::string Unavailable();

  VolumeMount() = default;
  VolumeMount(const VolumeMount&) = delete;
  VolumeMount& operator=(const VolumeMount&) = delete;
  ~VolumeMount() { Stop(); }

  // Mounts the volume `name`; `list_in_mtab` adds its line to
  // <root>/etc/mtab. False with *err set on failure.
  bool Start(const std::string& root, const std::string& name, std::string* err, bool list_in_mtab = true);
  // Unmounts; safe to call twice. The backing folder stays.
  void Stop();
  const std::string& mount_point() const { return mnt_; }
  const std::string& backing() const { return backing_; }
  const std::string& events_journal() const { return events_; }
  pid_t pid() const { return pid_; }  // the emulator's process, -1 when not mounted

 private:
  std::string mnt_, backing_, events_;
  pid_t pid_ = -1;
};

}  // namespace trelmfs
