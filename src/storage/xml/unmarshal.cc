// Decoding into records, following the peers' Unmarshal step by step: the
// same token loop, the same path matching, the same raw-content capture.
#include "storage/xml/goxml.h"

namespace goxml {
namespace {

// UnmarshalStruct compares this with the depth that UnmarshalPath raises by one for each matched
// field, so deeply nested records end in an error and not in an exhausted stack.
constexpr int kMaxUnmarshalDepth = 10000;

// The token loop of one element: child elements go to `sv`'s fields (or are
// skipped), character data is collected, and the raw content is captured when
// asked for.
struct Loop {
  // A null pointer turns its part off: without sv the children are skipped, without data the text
  // is dropped, and without inner_xml this loop captures nothing.
  Struct* sv = nullptr;               // record fields, or none for a plain value
  std::string* data = nullptr;        // collected character data goes here
  std::string* inner_xml = nullptr;   // raw content goes here
};

errs::error RunLoop(Decoder& d, const Loop& loop, int depth);

class TextValue : public Value {
 public:
  explicit TextValue(std::string* dst) : dst_(dst) {}
  errs::error Unmarshal(Decoder& d, const Token& start, int depth) override {
    std::string data;
    // With no record RunLoop skips the children, so only direct text is gathered: "a", a child
    // holding "x", then "c" gives "ac". The destination is written after the end tag, so a failed
    // read leaves it as it was.
    if (errs::error err = RunLoop(d, Loop{nullptr, &data, nullptr}, depth)) return err;
    *dst_ = std::move(data);
    return nullptr;
  }
  errs::error SetAttr(const std::string& value) override {
    *dst_ = value;
    return nullptr;
  }

 private:
  std::string* dst_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* dst) : dst_(dst) {}
  errs::error Unmarshal(Decoder& d, const Token& start, int depth) override {
    std::string data;
    if (errs::error err = RunLoop(d, Loop{nullptr, &data, nullptr}, depth)) return err;
    return SetAttr(data);
  }
  errs::error SetAttr(const std::string& value) override {
    // Empty content means 0, but blank content does not: " 7 " is trimmed to 7, while " " reaches
    // ParseInt as an empty string and fails as invalid syntax.
    if (value.empty()) {
      *dst_ = 0;
      return nullptr;
    }
    int64_t v = 0;
    if (errs::error err = ParseInt(TrimSpace(value), v)) return err;
    *dst_ = v;
    return nullptr;
  }

 private:
  int64_t* dst_;
};

// A nested record (or, with no fields, a presence marker).
class StructValue : public Value {
 public:
  StructValue(bool* present, std::function<void(Struct&)> bind)
      : present_(present), bind_(std::move(bind)) {}
  errs::error Unmarshal(Decoder& d, const Token& start, int depth) override {
    // Set before the content is read, so the flag stays true even if decoding then fails.
    if (present_ != nullptr) *present_ = true;
    Struct s;
    // The schema is built anew for each occurrence. Without `bind` it stays empty and
    // UnmarshalStruct only reads past the content, which is how Present works.
    if (bind_) bind_(s);
    return UnmarshalStruct(d, s, start, depth);
  }
  errs::error SetAttr(const std::string&) override {
    return errs::New("cannot unmarshal into struct");
  }

 private:
  bool* present_;
  std::function<void(Struct&)> bind_;
};

// What precedes the last '>' becomes the parents, the rest the name: "a>b>c" returns {a, b} with
// name c, and "c" returns no parents.
std::vector<std::string> SplitPath(std::string_view path, std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = path.find('>', start);
    if (at == std::string_view::npos) {
      name = std::string(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Access to the private field list for the decoding functions below.
struct UnmarshalAccess {
  static errs::error UnmarshalPath(Decoder& d, Struct& s, std::vector<std::string> parents,
                                   const Token& start, int depth, bool& consumed);
};

Struct& Struct::AddElement(std::string_view path, std::shared_ptr<Value> v) {
  Field f;
  f.mode = FieldMode::kElement;
  f.parents = SplitPath(path, f.name);
  f.value = std::move(v);
  fields_.push_back(std::move(f));
  return *this;
}

Struct& Struct::AddAttr(std::string_view name, std::shared_ptr<Value> v) {
  Field f;
  f.mode = FieldMode::kAttr;
  f.name = std::string(name);
  f.value = std::move(v);
  fields_.push_back(std::move(f));
  return *this;
}

Struct& Struct::Text(std::string_view path, std::string* dst) {
  return AddElement(path, std::make_shared<TextValue>(dst));
}
Struct& Struct::Int(std::string_view path, int64_t* dst) {
  return AddElement(path, std::make_shared<IntValue>(dst));
}
Struct& Struct::AttrText(std::string_view name, std::string* dst) {
  return AddAttr(name, std::make_shared<TextValue>(dst));
}
Struct& Struct::AttrInt(std::string_view name, int64_t* dst) {
  return AddAttr(name, std::make_shared<IntValue>(dst));
}
Struct& Struct::CharData(std::string* dst) {
  Field f;
  f.mode = FieldMode::kCharData;
  f.text = dst;
  fields_.push_back(std::move(f));
  return *this;
}
Struct& Struct::InnerXML(std::string* dst) {
  Field f;
  f.mode = FieldMode::kInnerXML;
  f.text = dst;
  fields_.push_back(std::move(f));
  return *this;
}
Struct& Struct::Present(std::string_view path, bool* dst) {
  return AddElement(path, std::make_shared<StructValue>(dst, nullptr));
}
Struct& Struct::Child(std::string_view path, std::function<void(Struct&)> bind) {
  return AddElement(path, std::make_shared<StructValue>(nullptr, std::move(bind)));
}
Struct& Struct::Child(std::string_view path, bool* present, std::function<void(Struct&)> bind) {
  return AddElement(path, std::make_shared<StructValue>(present, std::move(bind)));
}

// `parents` is the path already entered below the record, taken by value because the descent
// extends it. For a field "a>b>c", start tag a turns {} into {a}, b turns that into {a, b}, and c
// then matches the name and is decoded. Only local names are compared.
errs::error UnmarshalAccess::UnmarshalPath(Decoder& d, Struct& s, std::vector<std::string> parents,
                                           const Token& start, int depth, bool& consumed) {
  consumed = false;
  bool recurse = false;
  for (Struct::Field& f : s.fields_) {
    if (f.mode != Struct::FieldMode::kElement || f.parents.size() < parents.size()) continue;
    bool same = true;
    for (size_t j = 0; j < parents.size(); ++j) {
      if (parents[j] != f.parents[j]) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    if (f.parents.size() == parents.size() && f.name == start.name.local) {
      // On success this tells the caller that the element was read through its end tag; a Skip
      // after that would swallow the rest of the enclosing element.
      consumed = true;
      return f.value->Unmarshal(d, start, depth + 1);
    }
    // The first fitting field decides, in the order of adding. Stopping here loses nothing for its
    // siblings: with "a>b" and "a>c", the recursive calls test all fields against {a}, so one pass
    // over a serves both.
    if (f.parents.size() > parents.size() && f.parents[parents.size()] == start.name.local) {
      recurse = true;
      parents.assign(f.parents.begin(), f.parents.begin() + static_cast<long>(parents.size()) + 1);
      break;
    }
  }
  if (!recurse) return nullptr;
  consumed = true;
  Token t;
  // Each child is read in full, by the recursive call or by Skip, so an end tag seen by this loop
  // belongs to `start`.
  for (;;) {
    if (errs::error err = d.NextToken(t)) return err;
    if (t.kind == Token::kStartElement) {
      bool consumed2 = false;
      if (errs::error err = UnmarshalPath(d, s, parents, t, depth, consumed2)) return err;
      if (!consumed2) {
        if (errs::error err = d.Skip()) return err;
      }
    } else if (t.kind == Token::kEndElement) {
      return nullptr;
    }
  }
}

namespace {

errs::error RunLoop(Decoder& d, const Loop& loop, int depth) {
  size_t save_index = 0;
  if (loop.inner_xml != nullptr) {
    // A capture already running belongs to an enclosing element. This loop then notes its own
    // offset, which is above 0 because its start tag has been captured; 0 therefore marks the loop
    // that began the capture.
    if (!d.Saving()) {
      save_index = 0;
      d.StartSaving();
    } else {
      save_index = d.SavedOffset();
    }
  }
  Token t;
  for (;;) {
    size_t saved_offset = 0;
    // Taken before each token, so when the end tag arrives this is the position just in front of
    // it and the tag stays out of the raw content.
    if (loop.inner_xml != nullptr) saved_offset = d.SavedOffset();
    if (errs::error err = d.NextToken(t)) return err;
    switch (t.kind) {
      case Token::kStartElement: {
        bool consumed = false;
        if (loop.sv != nullptr) {
          if (errs::error err = UnmarshalAccess::UnmarshalPath(d, *loop.sv, {}, t, depth, consumed)) return err;
        }
        if (!consumed) {
          if (errs::error err = d.Skip()) return err;
        }
        break;
      }
      case Token::kEndElement:
        if (loop.inner_xml != nullptr) {
          *loop.inner_xml = std::string(d.Saved(save_index, saved_offset));
          // Only the loop that began the capture may end it; stopping in a nested record would cut
          // off the outer element's content.
          if (save_index == 0) d.StopSaving();
        }
        return nullptr;
      case Token::kCharData:
        if (loop.data != nullptr) loop.data->append(t.data);
        break;
      default:
        break;
    }
  }
}

}  // namespace

errs::error UnmarshalStruct(Decoder& d, Struct& s, const Token& start, int depth) {
  if (depth >= kMaxUnmarshalDepth) return errs::New("exceeded max depth");
  if (!s.xmlname_.empty() && s.xmlname_ != start.name.local) {
    return errs::New("expected element type <" + s.xmlname_ + "> but have <" + start.name.local + ">");
  }
  // Attributes are applied before any content is read. A later attribute of the same local name
  // overwrites the earlier value, and one without a field is ignored.
  for (const Attr& a : start.attr) {
    for (Struct::Field& f : s.fields_) {
      if (f.mode == Struct::FieldMode::kAttr && a.name.local == f.name) {
        if (errs::error err = f.value->SetAttr(a.value)) return err;
      }
    }
  }
  Loop loop;
  loop.sv = &s;
  std::string* chardata_dst = nullptr;
  std::string inner;
  // If several character-data or raw-content fields were added, only the first of each kind is
  // filled.
  for (Struct::Field& f : s.fields_) {
    if (f.mode == Struct::FieldMode::kCharData && chardata_dst == nullptr) chardata_dst = f.text;
    if (f.mode == Struct::FieldMode::kInnerXML && loop.inner_xml == nullptr) loop.inner_xml = f.text;
  }
  std::string data;
  if (chardata_dst != nullptr) loop.data = &data;
  // The raw content is stored only once the element ended well.
  std::string* inner_dst = loop.inner_xml;
  if (inner_dst != nullptr) loop.inner_xml = &inner;
  if (errs::error err = RunLoop(d, loop, depth)) return err;
  if (chardata_dst != nullptr) *chardata_dst = std::move(data);
  if (inner_dst != nullptr) *inner_dst = std::move(inner);
  return nullptr;
}

errs::error Unmarshal(std::string_view data, Struct& s, Mode mode) {
  Decoder d(data, mode);
  Token t;
  // Input without any element leaves through this error return, with ErrEOF when the input is
  // empty.
  for (;;) {
    if (errs::error err = d.NextToken(t)) return err;
    if (t.kind == Token::kStartElement) break;
  }
  return UnmarshalStruct(d, s, t, 0);
}

}  // namespace goxml
