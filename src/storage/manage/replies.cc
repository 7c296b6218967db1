/*
 * Maps reply XML onto plain records by declaring, for each reply, which elements and attributes
 * fill which fields and then running goxml::Unmarshal once. The small Bind helpers describe shapes
 * that several replies share. Envelope decoding keeps an element's content as raw text, which a
 * caller can pass to a further decoder for the next level. Volume replies and envelopes are read
 * leniently, cluster and epoch replies strictly. A result that reports failure is still a
 * successful decode, so callers must check it themselves.
 */
#include "storage/manage/replies.h"

#include "storage/xml/goxml.h"

namespace manage {
namespace {

// The value stays text here, so callers compare it with "0"; BindEflResult is the counterpart that
// converts it to an integer.
void BindResult(goxml::Struct& s, resultT& r) {
  s.AttrText("value", &r.Value).Text("description", &r.Description);
}

void BindValue(goxml::Struct& s, valueT& v) { s.AttrText("value", &v.Value); }

// Each flag records only that the element occurs, whatever it contains. The same binding serves
// the supported and the enabled set, so a flag's meaning depends on which of the two records it is
// in.
void BindAttributes(goxml::Struct& s, attributesT& a) {
  s.AttrText("value", &a.Value)
      .Present("volumeEncrypted", &a.VolumeEncrypted)
      .Present("readonly", &a.Readonly)
      .Present("salvage", &a.Salvage)
      .Present("compression", &a.Compression)
      .Present("directoryQuota", &a.DirectoryQuota)
      .Present("userQuota", &a.UserQuota)
      .Present("flushFiles", &a.FlushFiles)
      .Present("mfl", &a.Mfl)
      .Present("snapshot", &a.Snapshot)
      .Present("backup", &a.Backup)
      .Present("shredding", &a.Shredding)
      .Present("userTransaction", &a.UserTransaction)
      .Present("migration", &a.Migration)
      .Present("volumeADEnabled", &a.VolumeADEnabled)
      .InnerXML(&a.Data);
}

// The path leads to the wrapper element and the flag is tied to the script element inside it. That
// keeps an empty script (Present true, Value empty) apart from an absent one (Present false),
// which matters to code that writes scripts back. The content is taken raw, so entities in it stay
// escaped.
void BindScript(goxml::Struct& s, std::string_view path, scriptT& script) {
  s.Child(path, [&script](goxml::Struct& c) {
    c.Child("script", &script.Present, [&script](goxml::Struct& sc) { sc.InnerXML(&script.Value); });
  });
}

}  // namespace

void BindEflResult(goxml::Struct& s, eflResultT& r) {
  s.AttrInt("value", &r.Value).Text("description", &r.Description);
}

// The element name is copied into an owned string for the Struct. Data receives the markup between
// the element's tags, not its text alone, so nested elements survive for the next decode.
errs::error DecodeEnvelope(std::string_view data, std::string_view element, envelopeReplyT& out) {
  goxml::Struct s{std::string(element)};
  s.InnerXML(&out.Data);
  return goxml::Unmarshal(data, s, goxml::Mode::kLenient);
}

errs::error DecodeGetVolumeInfoReply(std::string_view data, getVolumeInfoReplyT& out) {
  goxml::Struct s("getVolumeInfo");
  s.Child("basicInfo", [&out](goxml::Struct& c) {
     volumeBasicInfoT& b = out.BasicInfo;
     // Besides the single fields, the raw content of the same element is kept, so details without
     // a field of their own remain available to callers.
     c.Text("volumeName", &b.VolumeName)
         .Text("mountPoint", &b.MountPoint)
         .Text("device", &b.Device)
         .Text("poolName", &b.PoolName)
         .Text("volumeState", &b.VolumeState)
         .InnerXML(&b.Data);
   })
      .Child("attributeInfo",
             [&out](goxml::Struct& c) {
               c.Child("supportedAttributes",
                       [&out](goxml::Struct& a) { BindAttributes(a, out.AttributeInfo.SupportedAttributes); })
                   .Child("enabledAttributes",
                          [&out](goxml::Struct& a) { BindAttributes(a, out.AttributeInfo.EnabledAttributes); });
             })
      .Child("result", [&out](goxml::Struct& c) { BindResult(c, out.Result); });
  return goxml::Unmarshal(data, s, goxml::Mode::kLenient);
}

errs::error DecodeModifyVolumeInfoReply(std::string_view data, modifyVolumeInfoReplyT& out) {
  goxml::Struct s("modifyVolumeInfo");
  s.Child("result", [&out](goxml::Struct& c) { BindResult(c, out.Result); });
  return goxml::Unmarshal(data, s, goxml::Mode::kLenient);
}

errs::error DecodeGetResourceInfoReply(std::string_view data, getResourceInfoReplyT& out) {
  // No element name is given, so any outermost element is accepted, and the paths below start at
  // its children. For a reply whose root is haldoReply, the first step matched is the
  // clusterConfig directly beneath it.
  goxml::Struct s;
  BindScript(s, "clusterConfig>getResourceInfo>scriptInfo>unloadScript", out.UnloadScript);
  BindScript(s, "clusterConfig>getResourceInfo>scriptInfo>loadScript", out.LoadScript);
  BindScript(s, "clusterConfig>getResourceInfo>scriptInfo>monitorScript", out.MonitorScript);
  return goxml::Unmarshal(data, s, goxml::Mode::kStrict);
}

errs::error DecodeSetResourceInfoReply(std::string_view data, setResourceInfoReplyT& out) {
  // Here the root is named, so it must be haldoReply; the path again starts one level below it.
  goxml::Struct s("haldoReply");
  s.Child("clusterConfig>setResourceInfo>result", [&out](goxml::Struct& c) { BindResult(c, out.Result); });
  return goxml::Unmarshal(data, s, goxml::Mode::kStrict);
}

// Expects content whose envelopes are already gone, as DoFileEvent returns it, since the first
// element must be startEventEpoch. The epoch number is kept as text and can be sent back in later
// requests exactly as received.
errs::error DecodeStartEventEpoch(std::string_view data, startEventEpochT& out) {
  goxml::Struct s("startEventEpoch");
  s.Child("newEpoch", [&out](goxml::Struct& c) { BindValue(c, out.NewEpoch); })
      .Child("result", [&out](goxml::Struct& c) { BindEflResult(c, out.Result); });
  return goxml::Unmarshal(data, s, goxml::Mode::kStrict);
}

errs::error DecodeGetInactiveEpochInterval(std::string_view data, getInactiveEpochIntervalT& out) {
  goxml::Struct s("getInactiveEpochInterval");
  // The interval is also kept as text; GetInactiveEpoch does the conversion, so a malformed number
  // leads to its default and not to a decode error.
  s.Child("interval", [&out](goxml::Struct& c) { BindValue(c, out.Interval); })
      .Child("result", [&out](goxml::Struct& c) { BindEflResult(c, out.Result); });
  return goxml::Unmarshal(data, s, goxml::Mode::kStrict);
}

errs::error DecodeListEpochs(std::string_view data, listEpochsT& out) {
  // Both lists use elements named epoch and differ only in the parent, so the full path is what
  // keeps active and used epochs apart.
  goxml::Struct s("listEpochs");
  s.List<valueT>("activeEpochs>epoch", &out.ActiveEpochs, BindValue)
      .List<valueT>("usedEpochs>epoch", &out.UsedEpochs, BindValue)
      .Child("result", [&out](goxml::Struct& c) { BindEflResult(c, out.Result); });
  return goxml::Unmarshal(data, s, goxml::Mode::kStrict);
}

}  // namespace manage
