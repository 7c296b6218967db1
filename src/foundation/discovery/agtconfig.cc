#include "foundation/discovery/agtconfig.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <variant>

namespace discovery {
namespace {

using Json = nlohmann::ordered_json;

// One JSON member of a record: its exact key, its field name and where the
// value lives.
template <class R>
struct FieldDef {
  const char* key;
  const char* name;
  std::variant<int64_t R::*, std::string R::*, TextList R::*> member;
};

const std::vector<FieldDef<AgtGlobalInfo>>& GlobalDefs() {
  static const std::vector<FieldDef<AgtGlobalInfo>> defs = {
      {"version", "Version", &AgtGlobalInfo::Version},
      {"fdn", "Fdn", &AgtGlobalInfo::Fdn},
      {"useinsecure", "AllowDataInSecure", &AgtGlobalInfo::AllowDataInSecure},
  };
  return defs;
}

const std::vector<FieldDef<AgtSpecInfo>>& SpecDefs() {
  static const std::vector<FieldDef<AgtSpecInfo>> defs = {
      {"version", "Version", &AgtSpecInfo::Version},
      {"fdn", "Fdn", &AgtSpecInfo::Fdn},
      {"id", "Id", &AgtSpecInfo::Id},
      {"gatewayservers", "GatewayServers", &AgtSpecInfo::GatewayServers},
      {"dataservers", "DataServers", &AgtSpecInfo::DataServers},
      {"agentisenabled", "AgentsIsEnabled", &AgtSpecInfo::AgentsIsEnabled},
      {"agtport", "AgtPort", &AgtSpecInfo::AgtPort},
      {"rcagtport", "RcAgtPort", &AgtSpecInfo::RcAgtPort},
      {"scanport", "ScanPort", &AgtSpecInfo::ScanPort},
      {"throttleenabled", "Throttleenabled", &AgtSpecInfo::Throttleenabled},
      {"throttleduration", "Throttleduration", &AgtSpecInfo::Throttleduration},
      {"Throttlefilelimit", "Throttlefilelimit", &AgtSpecInfo::Throttlefilelimit},
      {"IsOfflineModeActive", "IsOfflineModeActive", &AgtSpecInfo::IsOfflineModeActive},
      {"loglvl", "LogLvl", &AgtSpecInfo::LogLvl},
  };
  return defs;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// As encoding/json picks the field for a key: exact match, else the first
// field whose key matches without regard to case.
template <class R>
const FieldDef<R>* FindField(const std::vector<FieldDef<R>>& defs, std::string_view key) {
  for (const auto& d : defs)
    if (key == d.key) return &d;
  for (const auto& d : defs)
    if (EqualFoldAscii(key, d.key)) return &d;
  return nullptr;
}

// Go's name for the kind of a JSON value in "cannot unmarshal" errors.
std::string JsonKindText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number " + v.dump();
    default: return "null";
  }
}

errs::error TypeError(const Json& v, const std::string& where, const char* type) {
  std::string kind = JsonKindText(v);
  if (kind.rfind("number ", 0) == 0 && std::string_view(type) != "int") kind = "number";
  return errs::New("json: cannot unmarshal " + kind + " into Go struct field " + where + " of type " + type);
}

template <class R>
void DecodeRecord(const Json& obj, R& rec, const std::vector<FieldDef<R>>& defs, const std::string& path,
                  errs::error& first) {
  auto note = [&](errs::error e) {
    if (!first) first = std::move(e);
  };
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const FieldDef<R>* d = FindField(defs, it.key());
    if (!d) continue;
    const Json& v = it.value();
    const std::string where = path + "." + d->key;
    if (auto p = std::get_if<int64_t R::*>(&d->member)) {
      if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          note(TypeError(v, where, "int"));
        else
          rec.*(*p) = v.get<int64_t>();
      } else if (!v.is_null()) {
        note(TypeError(v, where, "int"));
      }
    } else if (auto p = std::get_if<std::string R::*>(&d->member)) {
      if (v.is_string()) rec.*(*p) = v.get<std::string>();
      else if (!v.is_null()) note(TypeError(v, where, "string"));
    } else if (auto p = std::get_if<TextList R::*>(&d->member)) {
      if (v.is_null()) {
        (rec.*(*p)).reset();
      } else if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& e : v) {
          if (e.is_string()) list.push_back(e.get<std::string>());
          else {
            if (!e.is_null()) note(TypeError(e, where, "string"));
            list.emplace_back();
          }
        }
        rec.*(*p) = std::move(list);
      } else {
        note(TypeError(v, where, "[]string"));
      }
    }
  }
}

template <class R>
void EncodeRecord(std::string& out, const R& rec, const std::vector<FieldDef<R>>& defs) {
  out += '{';
  bool firstField = true;
  for (const auto& d : defs) {
    if (!firstField) out += ',';
    firstField = false;
    out += GoJsonQuote(d.key);
    out += ':';
    if (auto p = std::get_if<int64_t R::*>(&d.member)) {
      out += std::to_string(rec.*(*p));
    } else if (auto p = std::get_if<std::string R::*>(&d.member)) {
      out += GoJsonQuote(rec.*(*p));
    } else if (auto p = std::get_if<TextList R::*>(&d.member)) {
      const TextList& l = rec.*(*p);
      if (!l) {
        out += "null";
        continue;
      }
      out += '[';
      for (size_t i = 0; i < l->size(); ++i) {
        if (i) out += ',';
        out += GoJsonQuote((*l)[i]);
      }
      out += ']';
    }
  }
  out += '}';
}

template <class R>
std::vector<FieldView> FieldViews(const R& rec, const std::vector<FieldDef<R>>& defs) {
  std::vector<FieldView> out;
  for (const auto& d : defs) {
    gofmt::Value v;
    if (auto p = std::get_if<int64_t R::*>(&d.member)) v = gofmt::ToValue(rec.*(*p));
    else if (auto p = std::get_if<std::string R::*>(&d.member)) v = gofmt::ToValue(rec.*(*p));
    else if (auto p = std::get_if<TextList R::*>(&d.member)) {
      // Go prints a nil list and an empty one alike: "[]".
      const TextList& l = rec.*(*p);
      v = gofmt::ToValue(l ? *l : std::vector<std::string>{});
    }
    out.push_back({d.name, std::move(v)});
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string GoJsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

errs::error DecodeTextRecord(std::string_view json, std::string_view type, std::initializer_list<TextField> fields) {
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errs::New("invalid JSON in " + std::string(type));
  if (doc.is_null()) return nullptr;
  if (!doc.is_object())
    return errs::New("json: cannot unmarshal " + std::string(doc.type_name()) + " into Go value of type " +
                     std::string(type));
  errs::error first;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const TextField* f = nullptr;
    for (const auto& c : fields)
      if (!f && it.key() == c.key) f = &c;
    for (const auto& c : fields)
      if (!f && EqualFoldAscii(it.key(), c.key)) f = &c;
    if (!f) continue;
    if (it.value().is_string()) *f->value = it.value().get<std::string>();
    else if (!it.value().is_null() && !first)
      first = TypeError(it.value(), std::string(type.substr(type.find('.') + 1)) + "." + f->key, "string");
  }
  return first;
}

std::vector<FieldView> Fields(const AgtGlobalInfo& g) { return FieldViews(g, GlobalDefs()); }
std::vector<FieldView> Fields(const AgtSpecInfo& s) { return FieldViews(s, SpecDefs()); }

std::string MarshalAgtQuarnInfo(const AgtQuarnInfo& cfg) {
  std::string out = "{\"Agi\":";
  EncodeRecord(out, cfg.Agi, GlobalDefs());
  out += ",\"Asi\":";
  EncodeRecord(out, cfg.Asi, SpecDefs());
  out += '}';
  return out;
}

errs::error UnmarshalAgtQuarnInfo(std::string_view json, AgtQuarnInfo& out) {
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errs::New("invalid JSON in agent configuration");
  if (doc.is_null()) return nullptr;
  if (!doc.is_object())
    return errs::New("json: cannot unmarshal " + JsonKindText(doc).substr(0, JsonKindText(doc).find(' ')) +
                     " into Go value of type acfg.AgtQuarnInfo");
  errs::error first;
  static const char* kParts[] = {"Agi", "Asi"};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Exact key first, then without regard to case, as for the fields.
    int part = -1;
    for (int k = 0; k < 2 && part < 0; ++k)
      if (it.key() == kParts[k]) part = k;
    for (int k = 0; k < 2 && part < 0; ++k)
      if (EqualFoldAscii(it.key(), kParts[k])) part = k;
    if (part < 0) continue;
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (!v.is_object()) {
      if (!first)
        first = TypeError(v, std::string("AgtQuarnInfo.") + kParts[part],
                          part == 0 ? "acfg.AgtGlobalInfo" : "acfg.AgtSpecInfo");
      continue;
    }
    if (part == 0) DecodeRecord(v, out.Agi, GlobalDefs(), "AgtGlobalInfo.Agi", first);
    else DecodeRecord(v, out.Asi, SpecDefs(), "AgtSpecInfo.Asi", first);
  }
  return first;
}

}  // namespace discovery
