// Requests and replies of the event-file-list file, and the transport.
#include <string>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/paths.h"
#include "scanner/efl/efl.h"
#include "storage/manage/efl_epoch.h"
#include "storage/manage/manage.h"
#include "storage/xml/goxml.h"

namespace scanner::efl {
namespace {

// ReqTypeText indexes this table with the numeric value of ReqType, so the order must follow the
// enum. The same text names the request's element and the reply's expected root.
constexpr std::string_view kReqTypes[] = {
    "changeEventEpoch", "getEFLNameSpaceID", "getInactiveEpochInterval", "listAllFiles", "listEpochs",
    "listFileEvents",   "pingEpoch",         "removeEventEpoch",         "resetEventList", "setEFLNameSpaceID",
    "setInactiveEpochInterval", "startEventEpoch", "stopEventEpoch",
};

void BindValue(goxml::Struct& s, std::string& v) { s.AttrText("value", &v); }

void BindFile(goxml::Struct& s, File& f) {
  s.Text("name", &f.Name)
      .Text("newName", &f.NewName)
      .Text("realName", &f.RealName)
      .Int("id1", &f.ID1)
      .Int("id2", &f.ID2)
      .Int("id3", &f.ID3)
      .Present("directory", &f.Directory);
}

// An event's action is an unsigned 8-bit number, read as such.
struct RawEvent {
  File f;
  // Kept wide so that ParseReply can see 256 as out of range; read straight into 8 bits it would
  // wrap to 0.
  int64_t action = 0;
};

}  // namespace

// A value beyond the table gives an empty view, which EncodeRequest turns into an error before
// anything is sent.
std::string_view ReqTypeText(ReqType t) {
  const auto i = static_cast<size_t>(t);
  return i < std::size(kReqTypes) ? kReqTypes[i] : std::string_view();
}

std::string_view ActionText(uint8_t action) {
  switch (action) {
    case 1: return "Create";
    case 2: return "Delete";
    case 3: return "Modified Data";
    case 4: return "Modified Metadata";
    case 5: return "Rename";
    case 6: return "UnDelete";
    default: return "";
  }
}

// Builds the one element of the request: kRemoveEventEpoch with Epoch "7" becomes removeEventEpoch
// with the single attribute epochNumber="7".
std::pair<std::string, errs::error> EncodeRequest(const Request& r) {
  const std::string_view element = ReqTypeText(r.Type);
  if (element.empty()) return {"", errs::New("Unknown file event command")};
  std::string x = "<trelmRequest><fileEventList><";
  x.append(element);
  const std::pair<const char*, const std::string*> attrs[] = {
      {"epochNumber", &r.Epoch}, {"id", &r.ID}, {"value", &r.Value}};
  for (const auto& [name, value] : attrs) {
    // Empty values leave their attribute out altogether, so a request cannot carry an attribute
    // that is present but empty.
    if (value->empty()) continue;
    x.append(" ").append(name).append("=\"").append(goxml::EscapeText(*value)).append("\"");
  }
  x.append("></").append(element).append("></fileEventList></trelmRequest>");
  return {x, nullptr};
}

// Turns a non-zero result into an error: Value 5 with Description "busy" reads "Value: 5", a tab,
// then "Description: busy".
errs::error ResultError(const Result& r) {
  if (r.Value == 0) return nullptr;
  return errs::New(gofmt::Sprintf("Value: %d\tDescription: %s", r.Value, r.Description));
}

// First declares which elements the given type of reply may hold, then parses once and fills them
// in. On an error the reply may be partly filled, so callers must not use it.
errs::error ParseReply(ReqType type, std::string_view content, Reply* out) {
  *out = Reply{};
  goxml::Struct s{std::string(ReqTypeText(type))};
  s.Child("result", [out](goxml::Struct& c) { manage::BindEflResult(c, out->Res); });
  // Declared outside the switch because the binding below only keeps its address; Unmarshal fills
  // it later.
  std::vector<RawEvent> raw;
  switch (type) {
    case ReqType::kStartEventEpoch:
      s.Child("newEpoch", [out](goxml::Struct& c) { BindValue(c, out->NewEpoch); });
      break;
    case ReqType::kStopEventEpoch:
    case ReqType::kRemoveEventEpoch:
      s.Child("epoch", [out](goxml::Struct& c) { BindValue(c, out->Epoch); });
      break;
    case ReqType::kChangeEventEpoch:
      s.Child("epoch", [out](goxml::Struct& c) { BindValue(c, out->Epoch); })
          .Child("newEpoch", [out](goxml::Struct& c) { BindValue(c, out->NewEpoch); });
      break;
    case ReqType::kGetInactiveEpochInterval:
      s.Child("interval", [out](goxml::Struct& c) { BindValue(c, out->Interval); });
      break;
    case ReqType::kListAllFiles:
      s.List<File>("file", &out->Files, BindFile);
      break;
    case ReqType::kListFileEvents:
      s.List<RawEvent>("file", &raw, [](goxml::Struct& c, RawEvent& e) {
        BindFile(c, e.f);
        c.Int("action", &e.action);
      });
      break;
    case ReqType::kListEpochs:
      // The ">" is a path: each epoch element is taken from inside activeEpochs or usedEpochs.
      s.List<std::string>("activeEpochs>epoch", &out->ActiveEpochs, BindValue)
          .List<std::string>("usedEpochs>epoch", &out->UsedEpochs, BindValue);
      break;
    // Types such as kPingEpoch carry nothing beyond the result.
    default:
      break;
  }
  if (errs::error err = goxml::Unmarshal(content, s, goxml::Mode::kStrict)) return err;
  for (RawEvent& e : raw) {
    // 0 and 255 pass, while -1 and 256 fail the whole reply. Numbers ActionText has no word for
    // are still accepted here.
    if (e.action < 0 || e.action > 255) {
      return errs::New(gofmt::Sprintf("strconv.ParseUint: parsing %q: value out of range", std::to_string(e.action)));
    }
    FileEvent fe;
    static_cast<File&>(fe) = std::move(e.f);
    fe.Action = static_cast<uint8_t>(e.action);
    out->Events.push_back(std::move(fe));
  }
  return nullptr;
}

bool IsInactiveEpochPresent(const errs::error& err) { return err && err.Error() == kInactiveEpochPresent; }

// Sends one request and parses its answer in two steps: the envelope yields the inner text of
// fileEventList, which ParseReply then reads by request type. A null return means a parsed reply,
// not a successful operation.
errs::error EFL::Do(const Request& req, Reply* reply) const {
  // Checked before the path is built, because the name becomes a directory component of it.
  if (!manage::ValidVolumeName(VolName)) {
    return errs::New(gofmt::Sprintf("invalid volume name %q", VolName));
  }
  auto [xml, err] = EncodeRequest(req);
  if (err) return err;
  const std::string path = std::string(platform::kManageVolumeDir) + "/" + VolName + "/FileEvents.xml";
  std::string raw;
  // The size limit keeps an overlong reply from filling memory.
  if (errs::error e = manage::doCmdRequestBounded(path, qlog::kOpScanner, xml, "", kMaxReplyBytes, &raw)) return e;
  std::string inner;
  goxml::Struct envelope("trelmReply");
  envelope.Child("fileEventList", [&inner](goxml::Struct& c) { c.InnerXML(&inner); });
  if (errs::error e = goxml::Unmarshal(raw, envelope, goxml::Mode::kStrict)) return e;
  return ParseReply(req.Type, inner, reply);
}

// Gives the handle its form for "%v", as in the log line of StopEventEpoch.
gofmt::Value EFL::GoValue() const {
  return gofmt::Value::Record("efl.EFL", {{"VolName", gofmt::Value::String(VolName)},
                                          {"ActiveEpoch", gofmt::Value::String(ActiveEpoch)},
                                          {"InactiveEpoch", gofmt::Value::String(InactiveEpoch)}});
}

}  // namespace scanner::efl
