/*
 * Reads and changes a volume's attributes by exchanging XML text with the file system. Both
 * directions take the same steps: the volume name is escaped into a request, DoVolumeRequest sends
 * it and hands back the reply's text, a decoder turns that text into a record, and the record's
 * result value decides between success and an error. Errors from sending and decoding go back to
 * the caller unchanged, while a refusing result is logged in detail and returned as a new error.
 */
#include "storage/manage/volume_info.h"

#include "foundation/qlog.h"
#include "storage/manage/internal.h"
#include "storage/manage/replies.h"
#include "storage/xml/goxml.h"

namespace manage {

// Clears *info first and writes to it again only after the result check, which is how every error
// return leaves it empty. Keep new field copies below that check.
errs::error GetVolumeInfo(Qlogop op, std::string_view volume, VolumeInfoT* info) {
  *info = VolumeInfoT{};
  const qlog::LogFields log = detail::LogFor(op);
  // The name is escaped because it becomes element text: a raw & or < in it would break the
  // markup.
  const std::string request =
      "<getVolumeInfo type=\"all\"><volumeName>" + goxml::EscapeText(volume) + "</volumeName></getVolumeInfo>";
  std::string content;
  if (errs::error err = DoVolumeRequest(qlog::kOpInit, request, &content)) return err;
  getVolumeInfoReplyT reply;
  if (errs::error err = DecodeGetVolumeInfoReply(content, reply)) {
    log.Errorf("Error decoding get volume information reply, err: %s, data: %s", err, content);
    return err;
  }
  // The result is compared as text, so an empty value or "00" is a failure just like an error
  // number.
  if (reply.Result.Value != "0") {
    const std::string msg = "Error occurred fetching volume information";
    log.Errorf("%s, volume: %s, result: %s - %s", msg, volume, reply.Result.Value, reply.Result.Description);
    return errs::New(msg);
  }
  const attributesT& en = reply.AttributeInfo.EnabledAttributes;
  info->PoolName = reply.BasicInfo.PoolName;
  info->VolumeState = reply.BasicInfo.VolumeState;
  VolumeAttributesT& a = info->Attributes;
  a.VolumeEncrypted = en.VolumeEncrypted;
  a.Readonly = en.Readonly;
  a.Salvage = en.Salvage;
  a.Compression = en.Compression;
  a.DirectoryQuota = en.DirectoryQuota;
  a.UserQuota = en.UserQuota;
  a.FlushFiles = en.FlushFiles;
  a.Mfl = en.Mfl;
  a.Snapshot = en.Snapshot;
  a.Backup = en.Backup;
  // Not taken from the reply. Passing these attributes back to SetVolumeInfo with SetShredding set
  // would therefore send a count of 0.
  a.Shredding = 0;
  a.UserTransaction = en.UserTransaction;
  a.Migration = en.Migration;
  a.VolumeAdEnabled = en.VolumeADEnabled;
  return nullptr;
}

namespace {

// Adds one element when its flag is set and nothing otherwise, so an unselected attribute is
// missing from the request rather than sent as "no". With flag true, name "mfl" and on false it
// appends <mfl enabled="no"/>.
void Enabled(std::string& list, bool flag, const char* name, bool on) {
  if (!flag) return;
  list.append("<").append(name).append(on ? " enabled=\"yes\"/>" : " enabled=\"no\"/>");
}

}  // namespace

errs::error SetVolumeInfo(Qlogop op, std::string_view volume, const VolumeAttributesT& a,
                          const SetVolumeAttributesFlagsT& f) {
  const qlog::LogFields log = detail::LogFor(op);
  std::string list;
  Enabled(list, f.SetVolumeEncrypted, "volumeEncrypted", a.VolumeEncrypted);
  Enabled(list, f.SetSalvage, "salvage", a.Salvage);
  Enabled(list, f.SetCompression, "compression", a.Compression);
  Enabled(list, f.SetDirectoryQuota, "directoryQuota", a.DirectoryQuota);
  Enabled(list, f.SetUserQuota, "userQuota", a.UserQuota);
  Enabled(list, f.SetFlushFiles, "flushFiles", a.FlushFiles);
  Enabled(list, f.SetMfl, "mfl", a.Mfl);
  Enabled(list, f.SetSnapshot, "snapshot", a.Snapshot);
  Enabled(list, f.SetBackup, "backup", a.Backup);
  // Carries a number instead of yes or no, so it does not go through Enabled: a count of 3 gives
  // <shredding count="3"/>.
  if (f.SetShredding) list.append("<shredding count=\"").append(std::to_string(a.Shredding)).append("\"/>");
  Enabled(list, f.SetUserTransaction, "userTransaction", a.UserTransaction);
  Enabled(list, f.SetMigration, "migration", true);
  Enabled(list, f.SetVolumeAdEnabled, "volumeADEnabled", a.VolumeAdEnabled);

  // Only the volume name needs escaping, since the list holds nothing but the fixed element names
  // above and a number. With no flag set the request still goes out, with an empty
  // enabledAttributes element.
  const std::string request = "<modifyVolumeInfo><volumeName>" + goxml::EscapeText(volume) +
                              "</volumeName><enabledAttributes>" + list +
                              "</enabledAttributes></modifyVolumeInfo>";
  std::string content;
  if (errs::error err = DoVolumeRequest(qlog::kOpInit, request, &content)) return err;
  modifyVolumeInfoReplyT reply;
  if (errs::error err = DecodeModifyVolumeInfoReply(content, reply)) {
    log.Errorf("Error decoding get volume information reply, err: %s, data: %s", err, content);
    return err;
  }
  if (reply.Result.Value != "0") {
    const std::string msg = gofmt::Sprintf("Error occurred modify volume information: request : %s", content);
    log.Errorf("%s, volume: %s, result: %s - %s", msg, volume, reply.Result.Value, reply.Result.Description);
    return errs::New(msg);
  }
  return nullptr;
}

}  // namespace manage
