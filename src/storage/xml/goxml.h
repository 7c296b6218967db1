// goxml: an XML reader that reads exactly as the peers' decoder does.
//
// The management files answer with XML that is produced and consumed by
// programs built on Go's encoding/xml, and our callers depend on its quirks:
// the raw inner content of an element (",innerxml": the bytes between the
// start tag and the end tag as they were read, entity references included),
// the strict and lenient modes, the way a mismatched end tag closes the open
// element in lenient mode, how unknown entities stay as text, and the error
// texts. No packaged parser reads that way, so this module ports the token
// layer and the parts of Unmarshal that the replies use.
//
// Use:
//   struct Reply { std::string Data; } r;
//   goxml::Struct s("trelmReply");
//   s.InnerXML(&r.Data);
//   errs::error err = goxml::Unmarshal(reply_text, s, goxml::Mode::kLenient);
//
// Only the first element of the input is decoded; what follows it is not
// read. Non-element tokens before it are skipped. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace goxml {

enum class Mode {
  kStrict,   // the XML rules enforced
  kLenient,  // mismatched end tags close open elements; unknown entities stay as text;
             // attributes without "=" or quotes are accepted
};

struct Name {
  std::string space;
  std::string local;
};

struct Attr {
  Name name;
  std::string value;
};

struct Token {
  enum Kind { kNone, kStartElement, kEndElement, kCharData, kComment, kProcInst, kDirective };
  Kind kind = kNone;
  Name name;               // start and end elements
  std::vector<Attr> attr;  // start elements
  std::string data;        // character data (entities replaced), comment, directive, instruction body
  std::string target;      // processing instruction
};

// "XML syntax error on line <Line>: <Msg>".
class SyntaxError : public errs::ErrorRecord {
 public:
  SyntaxError(std::string msg, int line) : msg_(std::move(msg)), line_(line) {}
  std::string Error() const override;
  const std::string& Msg() const { return msg_; }
  int Line() const { return line_; }

 private:
  std::string msg_;
  int line_;
};

// The end of the input ("EOF"), returned by Decoder::NextToken when the
// input ends outside any element.
const errs::error& ErrEOF();
bool IsEOF(const errs::error& err);

// The token layer. Works on a complete input held by the caller, which must
// outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::string_view input, Mode mode = Mode::kStrict);

  // The next token, with start and end elements checked to nest (Go's Token).
  // At the end of the input: ErrEOF(), or a syntax error when an element is
  // still open.
  errs::error NextToken(Token& out);
  // The next token without nesting checks or name-space translation.
  errs::error RawToken(Token& out);
  // Reads to the end of the element whose start tag was read last.
  errs::error Skip();
  // Bytes of the input consumed so far.
  int64_t InputOffset() const { return offset_; }

  // Raw-content capture (used by Unmarshal for inner-XML fields).
  bool Saving() const { return saving_; }
  void StartSaving();
  void StopSaving() { saving_ = false; }
  // Offset in the captured bytes up to the current position.
  size_t SavedOffset() const;
  // Captured bytes [from, to).
  std::string_view Saved(size_t from, size_t to) const;

 private:
  struct StackEntry {
    enum Kind { kStart, kNs };
    Kind kind;
    Name name;
    bool ok = false;
  };

  bool Getc(unsigned char& b);
  bool MustGetc(unsigned char& b);
  void Ungetc(unsigned char b);
  void Space();
  bool ReadName();
  bool NameToken(std::string& s);
  bool NsName(Name& name);
  bool Text(int quote, bool cdata);
  bool AttrVal();
  errs::error SyntaxErr(const std::string& msg) const;
  void Translate(Name& n, bool is_element_name);
  bool PopElement(Token& t);

  std::string_view in_;
  size_t rpos_ = 0;  // bytes taken from the input (pending unread byte included)
  bool strict_;
  std::string buf_;
  std::vector<StackEntry> stk_;
  bool need_close_ = false;
  Name to_close_;
  std::map<std::string, std::string> ns_;
  errs::error err_;
  int next_byte_ = -1;
  int line_ = 1;
  int64_t linestart_ = 0;
  int64_t offset_ = 0;
  bool saving_ = false;
  size_t saved_start_ = 0;  // input position where the capture began
};

// ---- Decoding into records -------------------------------------------------

class Struct;

// A destination of one element or attribute, in the role that a typed field
// plays for Go's Unmarshal.
class Value {
 public:
  virtual ~Value() = default;
  // Decodes the element whose start tag `start` was just read.
  virtual errs::error Unmarshal(Decoder& d, const Token& start, int depth) = 0;
  // Sets the destination from an attribute's value.
  virtual errs::error SetAttr(const std::string& value) = 0;
};

// The schema of one record: which child elements, attributes, character data
// and raw content go where. Field paths use Go's "a>b>c" form. Fields are
// matched in the order they were added, as Go matches struct fields.
class Struct {
 public:
  // `xmlname` non-empty: the element must have this name, else the decode
  // fails with "expected element type <xmlname> but have <other>".
  explicit Struct(std::string xmlname = "") : xmlname_(std::move(xmlname)) {}

  // Child element (path allowed) or attribute decoded as text or integer.
  Struct& Text(std::string_view path, std::string* dst);
  Struct& Int(std::string_view path, int64_t* dst);
  Struct& AttrText(std::string_view name, std::string* dst);
  Struct& AttrInt(std::string_view name, int64_t* dst);
  // Character data directly inside the element.
  Struct& CharData(std::string* dst);
  // Raw content between the start and end tags, as read.
  Struct& InnerXML(std::string* dst);
  // *dst becomes true when the element occurs, whatever it holds.
  Struct& Present(std::string_view path, bool* dst);
  // A nested record; `bind` fills in the child's schema each time the
  // element occurs (a later occurrence decodes into the same destination).
  Struct& Child(std::string_view path, std::function<void(Struct&)> bind);
  // As Child, and *present becomes true when the element occurs.
  Struct& Child(std::string_view path, bool* present, std::function<void(Struct&)> bind);
  // Repeated elements appended to a list; `bind` fills in the new entry's schema.
  template <class T>
  Struct& List(std::string_view path, std::vector<T>* dst, std::function<void(Struct&, T&)> bind);

  const std::string& xmlname() const { return xmlname_; }

 private:
  friend errs::error UnmarshalStruct(Decoder& d, Struct& s, const Token& start, int depth);
  friend struct UnmarshalAccess;
  enum class FieldMode { kElement, kAttr, kCharData, kInnerXML };
  struct Field {
    FieldMode mode;
    std::string name;
    std::vector<std::string> parents;
    std::shared_ptr<Value> value;  // element and attribute fields
    std::string* text = nullptr;   // character data and inner-XML fields
  };
  Struct& AddElement(std::string_view path, std::shared_ptr<Value> v);
  Struct& AddAttr(std::string_view name, std::shared_ptr<Value> v);

  std::string xmlname_;
  std::vector<Field> fields_;
};

// Decodes the element whose start tag was read into `s` (Go's unmarshal of a struct).
errs::error UnmarshalStruct(Decoder& d, Struct& s, const Token& start, int depth);

namespace detail {
// A list entry: a new T is appended and decoded through its schema; on an
// error it is taken off again.
template <class T>
class ListValue : public Value {
 public:
  ListValue(std::vector<T>* dst, std::function<void(Struct&, T&)> bind)
      : dst_(dst), bind_(std::move(bind)) {}
  errs::error Unmarshal(Decoder& d, const Token& start, int depth) override {
    dst_->emplace_back();
    Struct s;
    bind_(s, dst_->back());
    errs::error err = UnmarshalStruct(d, s, start, depth);
    if (err) dst_->pop_back();
    return err;
  }
  errs::error SetAttr(const std::string&) override {
    return errs::New("cannot unmarshal an attribute into a list of records");
  }

 private:
  std::vector<T>* dst_;
  std::function<void(Struct&, T&)> bind_;
};
}  // namespace detail

template <class T>
Struct& Struct::List(std::string_view path, std::vector<T>* dst, std::function<void(Struct&, T&)> bind) {
  return AddElement(path, std::make_shared<detail::ListValue<T>>(dst, std::move(bind)));
}

// Decodes the first element of `data` into `s` (Go's Unmarshal in strict
// mode, or a decoder with Strict off in lenient mode).
errs::error Unmarshal(std::string_view data, Struct& s, Mode mode);

// ---- Writing ----------------------------------------------------------------

// `s` as XML character data or attribute text: & < > " ' tab, newline and
// carriage return as references, invalid UTF-8 and characters outside the
// XML range as U+FFFD (Go's EscapeText).
std::string EscapeText(std::string_view s);

// ---- Go's number parsing, as the error texts show it ------------------------

// strconv.ParseInt(s, 10, 64): optional sign, decimal digits only. Errors:
// `strconv.ParseInt: parsing "<s>": invalid syntax` / `value out of range`.
errs::error ParseInt(std::string_view s, int64_t& out);
// strings.TrimSpace (Unicode white space).
std::string_view TrimSpace(std::string_view s);

}  // namespace goxml
