// Reply records of the management files and how each one is read.
//
// Package-internal: the operations of manage.h, volume_info.h,
// cluster_resource.h and efl_epoch.h read their replies through these
// functions, and the reader's tests check them against the peers' decoder.
// Field names follow the peers' records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace goxml {
class Struct;
}

namespace manage {

// An envelope ("trelmReply", "haldoReply", "volume", "fileEventList"): the
// raw content of the element.
struct envelopeReplyT {
  std::string Data;
};
// Reads `data` leniently; its first element must be named `element`.
errs::error DecodeEnvelope(std::string_view data, std::string_view element, envelopeReplyT& out);

struct resultT {
  std::string Value;        // attribute "value"; "0" is success
  std::string Description;  // child "description"
};

struct volumeBasicInfoT {
  std::string VolumeName, MountPoint, Device, PoolName, VolumeState;
  std::string Data;  // the whole raw content of "basicInfo"
};

// One presence flag per attribute element, in the file system's order.
struct attributesT {
  std::string Value;  // attribute "value"
  bool VolumeEncrypted = false, Readonly = false, Salvage = false, Compression = false,
       DirectoryQuota = false, UserQuota = false, FlushFiles = false, Mfl = false, Snapshot = false,
       Backup = false, Shredding = false, UserTransaction = false, Migration = false,
       VolumeADEnabled = false;
  std::string Data;  // the whole raw content
};

struct attributeInfoT {
  attributesT SupportedAttributes;
  attributesT EnabledAttributes;
};

struct getVolumeInfoReplyT {
  volumeBasicInfoT BasicInfo;
  attributeInfoT AttributeInfo;
  resultT Result;
};
// Lenient; first element "getVolumeInfo".
errs::error DecodeGetVolumeInfoReply(std::string_view data, getVolumeInfoReplyT& out);

struct modifyVolumeInfoReplyT {
  resultT Result;
};
// Lenient; first element "modifyVolumeInfo".
errs::error DecodeModifyVolumeInfoReply(std::string_view data, modifyVolumeInfoReplyT& out);

// A script element's raw content, and whether the element occurred at all.
struct scriptT {
  bool Present = false;
  std::string Value;
};

struct getResourceInfoReplyT {
  scriptT UnloadScript, LoadScript, MonitorScript;
};
// Strict; any first element, the scripts under
// clusterConfig>getResourceInfo>scriptInfo>{unload,load,monitor}Script>script.
errs::error DecodeGetResourceInfoReply(std::string_view data, getResourceInfoReplyT& out);

struct setResourceInfoReplyT {
  resultT Result;
};
// Strict; first element "haldoReply", result at clusterConfig>setResourceInfo>result.
errs::error DecodeSetResourceInfoReply(std::string_view data, setResourceInfoReplyT& out);

// Result of the event-file-list replies: an integer value (blanks trimmed;
// empty or missing gives 0).
struct eflResultT {
  int64_t Value = 0;
  std::string Description;
};
// Binds the "value" attribute and the "description" child of a result.
void BindEflResult(goxml::Struct& s, eflResultT& r);

struct valueT {
  std::string Value;  // attribute "value"
};

struct startEventEpochT {
  valueT NewEpoch;
  eflResultT Result;
};
// Strict; first element "startEventEpoch".
errs::error DecodeStartEventEpoch(std::string_view data, startEventEpochT& out);

struct getInactiveEpochIntervalT {
  valueT Interval;
  eflResultT Result;
};
// Strict; first element "getInactiveEpochInterval".
errs::error DecodeGetInactiveEpochInterval(std::string_view data, getInactiveEpochIntervalT& out);

struct listEpochsT {
  std::vector<valueT> ActiveEpochs;  // activeEpochs>epoch
  std::vector<valueT> UsedEpochs;    // usedEpochs>epoch
  eflResultT Result;
};
// Strict; first element "listEpochs".
errs::error DecodeListEpochs(std::string_view data, listEpochsT& out);

}  // namespace manage
