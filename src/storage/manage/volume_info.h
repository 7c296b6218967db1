// Volume information of the Trelm file system: reading a volume's pool, state
// and enabled attributes, and setting attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "storage/manage/manage.h"

namespace manage {

struct VolumeAttributesT {
  bool VolumeEncrypted = false;
  bool Readonly = false;
  bool Salvage = false;
  bool Compression = false;
  bool DirectoryQuota = false;
  bool UserQuota = false;
  bool FlushFiles = false;
  bool Mfl = false;
  bool Snapshot = false;
  bool Backup = false;
  uint64_t Shredding = 0;  // a count
  bool UserTransaction = false;
  bool Migration = false;
  bool VolumeAdEnabled = false;
};

// A set flag selects its attribute for SetVolumeInfo.
struct SetVolumeAttributesFlagsT {
  bool SetVolumeEncrypted = false;
  bool SetReadonly = false;  // never sent: the read-only attribute is not set this way
  bool SetSalvage = false;
  bool SetCompression = false;
  bool SetDirectoryQuota = false;
  bool SetUserQuota = false;
  bool SetFlushFiles = false;
  bool SetMfl = false;
  bool SetSnapshot = false;
  bool SetBackup = false;
  bool SetShredding = false;
  bool SetUserTransaction = false;
  bool SetMigration = false;  // always sent as enabled: migration is only ever switched on
  bool SetVolumeAdEnabled = false;
};

struct VolumeInfoT {
  std::string Name;         // never filled
  std::string PoolName;
  std::string VolumeState;  // as the file system writes it; "mounted" when mounted
  VolumeAttributesT Attributes;
};

// Asks the file system for `volume`. Each attribute is true when it is listed
// as enabled; Shredding stays 0. On any error *info is left empty (callers
// read VolumeState even then). A result other than exactly "0" is the error
// "Error occurred fetching volume information".
errs::error GetVolumeInfo(Qlogop op, std::string_view volume, VolumeInfoT* info);

// Sets the attributes selected by `flags` on `volume` to their values in
// `attributes`. A refusing result is the error "Error occurred modify volume
// information: request : <reply content>".
errs::error SetVolumeInfo(Qlogop op, std::string_view volume, const VolumeAttributesT& attributes,
                          const SetVolumeAttributesFlagsT& flags);

}  // namespace manage
