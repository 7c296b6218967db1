// The token layer: a faithful port of the peers' decoder, byte for byte, so
// that raw content, line numbers and error texts come out the same.
#include <cstdio>

#include "storage/xml/goxml.h"
#include "storage/xml/utf8.h"

namespace goxml {
namespace {

// Turns a buffer of XML bytes into tokens in two layers. RawToken handles syntax alone, reading
// through Getc with one byte of pushback, while NextToken resolves name-space prefixes and checks
// nesting with a stack that also remembers the bindings to restore. Names, text and attribute
// values are all gathered in the shared buf_, so a result must be copied out before the next read.
// An error stored in err_ is final: later reads fail and RawToken returns it again. A self-closing
// tag gives a start token and queues its end token for the next call.
constexpr const char* kXmlURL = "http://www.w3.org/XML/1998/namespace";
constexpr const char* kXmlnsPrefix = "xmlns";
constexpr const char* kXmlPrefix = "xml";

// Covers ASCII only; callers let bytes from 0x80 up through and leave the verdict on the whole
// name to detail::IsName.
bool IsNameByte(unsigned char c) {
  return ('A' <= c && c <= 'Z') || ('a' <= c && c <= 'z') || ('0' <= c && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-';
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

// The value of param="..." or param='...' in a processing instruction's body.
std::string ProcInstParam(std::string_view param, std::string_view s) {
  // A missing, unquoted or unterminated value gives "", which RawToken treats the same as an
  // undeclared one. The closing quote must match the opening one, so the other kind may appear
  // inside the value.
  const std::string key = std::string(param) + "=";
  const size_t at = s.find(key);
  if (at == std::string_view::npos) return "";
  std::string_view v = s.substr(at + key.size());
  if (v.empty()) return "";
  if (v[0] != '\'' && v[0] != '"') return "";
  const char q = v[0];
  v.remove_prefix(1);
  const size_t end = v.find(q);
  if (end == std::string_view::npos) return "";
  return std::string(v.substr(0, end));
}

// Pads to at least four digits: 1 gives "U+0001" and 0x10FFFF gives "U+10FFFF".
std::string FormatU(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

class EofRecord : public errs::ErrorRecord {
 public:
  std::string Error() const override { return "EOF"; }
};

}  // namespace

std::string SyntaxError::Error() const {
  return "XML syntax error on line " + std::to_string(line_) + ": " + msg_;
}

// One record is created on first use and never freed, because IsEOF recognises the end of input by
// comparing records, not by the text "EOF".
const errs::error& ErrEOF() {
  static const errs::error* eof = new errs::error(std::make_shared<const EofRecord>());
  return *eof;
}

bool IsEOF(const errs::error& err) { return err.Record() == ErrEOF().Record(); }

Decoder::Decoder(std::string_view input, Mode mode) : in_(input), strict_(mode == Mode::kStrict) {}

errs::error Decoder::SyntaxErr(const std::string& msg) const {
  return errs::error(std::make_shared<const SyntaxError>(msg, line_));
}

// A pushed-back byte is delivered before new input, and passes through the same line and offset
// counting that Ungetc reversed. Once err_ is set nothing more is delivered, not even a pending
// byte.
bool Decoder::Getc(unsigned char& b) {
  if (err_) return false;
  if (next_byte_ >= 0) {
    b = static_cast<unsigned char>(next_byte_);
    next_byte_ = -1;
  } else {
    if (rpos_ >= in_.size()) {
      err_ = ErrEOF();
      return false;
    }
    b = static_cast<unsigned char>(in_[rpos_++]);
  }
  if (b == '\n') {
    ++line_;
    // offset_ still counts the bytes before this line feed, so a line feed at offset 4 makes the
    // next line start at 5.
    linestart_ = offset_ + 1;
  }
  ++offset_;
  return true;
}

// For places where the input may not end, such as inside a tag: the plain end of input is replaced
// in err_ by a syntax error, so it can no longer pass for a normal end. Other errors are kept.
bool Decoder::MustGetc(unsigned char& b) {
  if (!Getc(b)) {
    if (IsEOF(err_)) err_ = SyntaxErr("unexpected EOF");
    return false;
  }
  return true;
}

// There is room for one byte, so a second call before the next Getc would overwrite the first. The
// line count is taken back because Getc will count the line feed again.
void Decoder::Ungetc(unsigned char b) {
  if (b == '\n') --line_;
  next_byte_ = b;
  --offset_;
}

void Decoder::StartSaving() {
  saving_ = true;
  saved_start_ = rpos_;
}

size_t Decoder::SavedOffset() const {
  size_t n = rpos_ - saved_start_;
  // A pushed-back byte was taken from in_ but not yet consumed, so it does not count: start 10,
  // rpos_ 15 and a pending byte give 4.
  if (next_byte_ >= 0) --n;
  return n;
}

std::string_view Decoder::Saved(size_t from, size_t to) const {
  return in_.substr(saved_start_ + from, to - from);
}

// Reaching the end of input is not reported here, but err_ then holds EOF and a following MustGetc
// turns it into a syntax error.
void Decoder::Space() {
  unsigned char b;
  while (Getc(b)) {
    switch (b) {
      case ' ': case '\r': case '\n': case '\t':
        break;
      default:
        Ungetc(b);
        return;
    }
  }
}

// Returns false in two ways: with err_ set when the input ended, or with err_ unset and the byte
// pushed back when no name starts here. Callers must tell them apart. It appends to buf_ without
// clearing it, which Text relies on to keep the characters before an entity.
bool Decoder::ReadName() {
  unsigned char b;
  if (!MustGetc(b)) return false;
  if (b < 0x80 && !IsNameByte(b)) {
    Ungetc(b);
    return false;
  }
  buf_.push_back(static_cast<char>(b));
  for (;;) {
    if (!MustGetc(b)) return false;
    if (b < 0x80 && !IsNameByte(b)) {
      Ungetc(b);
      break;
    }
    buf_.push_back(static_cast<char>(b));
  }
  return true;
}

// Leaves err_ unset when no name starts here, so that the caller can supply a message fitting its
// own context. The byte scan is looser than the rules for names, hence the second check on the
// complete text.
bool Decoder::NameToken(std::string& s) {
  buf_.clear();
  if (!ReadName()) return false;
  if (!detail::IsName(buf_)) {
    err_ = SyntaxErr("invalid XML name: " + buf_);
    return false;
  }
  s = buf_;
  return true;
}

bool Decoder::NsName(Name& name) {
  std::string s;
  if (!NameToken(s)) return false;
  size_t colons = 0;
  for (char c : s) colons += (c == ':');
  name = Name{};
  // "a:b" splits into space "a" and local "b". With two or more colons, or with nothing on one
  // side as in ":b" or "a:", the whole text stays in local and space is empty.
  if (colons > 1) {
    name.local = s;
    return true;
  }
  const size_t at = s.find(':');
  if (at == std::string::npos || at == 0 || at + 1 == s.size()) {
    name.local = s;
  } else {
    name.space = s.substr(0, at);
    name.local = s.substr(at + 1);
  }
  return true;
}

// Reads character data into buf_ (quote >= 0: a quoted attribute value;
// cdata: a CDATA section). False with err_ set on failure.
bool Decoder::Text(int quote, bool cdata) {
  // The two preceding input bytes, used to spot "]]>" and "\r\n". They hold raw input, not what
  // was written to buf_.
  unsigned char b0 = 0, b1 = 0;
  size_t trunc = 0;
  buf_.clear();
  for (;;) {
    unsigned char b;
    if (!Getc(b)) {
      if (cdata) {
        if (IsEOF(err_)) err_ = SyntaxErr("unexpected EOF in CDATA section");
        return false;
      }
      // Ending here is a success: the text read so far is returned, and err_ keeps EOF for the
      // next call. After an unfinished quoted value the next MustGetc reports the error instead.
      break;
    }
    if (b0 == ']' && b1 == ']' && b == '>') {
      if (cdata) {
        // The two brackets are already in buf_ when '>' arrives: "a]]>" has stored "a]]" and is
        // cut back to "a" after the loop.
        trunc = 2;
        break;
      }
      err_ = SyntaxErr("unescaped ]]> not in CDATA section");
      return false;
    }
    if (b == '<' && !cdata) {
      if (quote >= 0) {
        err_ = SyntaxErr("unescaped < inside quoted string");
        return false;
      }
      Ungetc('<');
      break;
    }
    if (quote >= 0 && b == static_cast<unsigned char>(quote)) break;
    if (b == '&' && !cdata) {
      // Marks where the '&' goes, so that a recognised entity can replace its own source text: for
      // "x&lt;" before is 1, and buf_ is cut to "x" and then gains "<".
      const size_t before = buf_.size();
      buf_.push_back('&');
      std::string text;
      bool have_text = false;
      if (!MustGetc(b)) return false;
      if (b == '#') {
        buf_.push_back('#');
        if (!MustGetc(b)) return false;
        int base = 10;
        if (b == 'x') {
          base = 16;
          buf_.push_back('x');
          if (!MustGetc(b)) return false;
        }
        const size_t start = buf_.size();
        while (('0' <= b && b <= '9') || (base == 16 && 'a' <= b && b <= 'f') ||
               (base == 16 && 'A' <= b && b <= 'F')) {
          buf_.push_back(static_cast<char>(b));
          if (!MustGetc(b)) return false;
        }
        if (b != ';') {
          Ungetc(b);
        } else {
          const std::string digits = buf_.substr(start);
          buf_.push_back(';');
          // strconv.ParseUint(digits, base, 64), then the rune range check.
          bool ok = !digits.empty();
          uint64_t n = 0;
          for (char c : digits) {
            const unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                               : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                                                        : unsigned(c - 'A' + 10);
            // Tests whether n * base + d would exceed 64 bits before computing it. Ordinary input
            // simply accumulates: "&#x41;" gives 4, then 4 * 16 + 1 = 65, which is "A".
            if (n > (UINT64_MAX - d) / static_cast<uint64_t>(base)) {
              ok = false;
              break;
            }
            n = n * static_cast<uint64_t>(base) + d;
          }
          if (ok && n <= 0x10FFFF) {
            detail::AppendRune(text, static_cast<char32_t>(n));
            have_text = true;
          }
        }
      } else {
        Ungetc(b);
        if (!ReadName()) {
          // With err_ unset there was just no name, as in "a & b". The byte is still pending, is
          // found not to be ';', and the case ends as an invalid entity.
          if (err_) return false;
        }
        if (!MustGetc(b)) return false;
        if (b != ';') {
          Ungetc(b);
        } else {
          const std::string name = buf_.substr(before + 1);
          buf_.push_back(';');
          // The five predefined entities are the ones known here; another name leaves have_text
          // false and is handled like a malformed reference.
          if (detail::IsName(name)) {
            if (name == "lt") text = "<", have_text = true;
            else if (name == "gt") text = ">", have_text = true;
            else if (name == "amp") text = "&", have_text = true;
            else if (name == "apos") text = "'", have_text = true;
            else if (name == "quot") text = "\"", have_text = true;
          }
        }
      }
      if (have_text) {
        buf_.resize(before);
        buf_ += text;
        // Forgetting the earlier bytes keeps an entity from joining its neighbours: otherwise the
        // last '>' of "]&amp;]>" would be taken for the end of "]]>", and the line feed in
        // "\r&amp;\n" would be dropped.
        b0 = b1 = 0;
        continue;
      }
      // Outside strict mode the reference stays in the text just as it was written.
      if (!strict_) {
        b0 = b1 = 0;
        continue;
      }
      std::string ent = buf_.substr(before);
      if (ent.back() != ';') ent += " (no semicolon)";
      err_ = SyntaxErr("invalid character entity " + ent);
      return false;
    }
    // Unescaped \r and \r\n become \n.
    if (b == '\r') {
      // The line feed is written at once and one that follows directly is skipped, so "a\r\n\rb"
      // becomes "a\n\nb". A carriage return written as "&#13;" does not pass through here and is
      // kept.
      buf_.push_back('\n');
    } else if (b1 == '\r' && b == '\n') {
      // the \n is already written
    } else {
      buf_.push_back(static_cast<char>(b));
    }
    b0 = b1;
    b1 = b;
  }
  buf_.resize(buf_.size() - trunc);
  // Checked after decoding, so characters produced by numeric references are tested too.
  std::string_view rest = buf_;
  while (!rest.empty()) {
    const detail::Rune r = detail::DecodeRune(rest);
    // The size tells a bad byte from a genuine U+FFFD in the input, which takes three bytes.
    if (r.r == detail::kRuneError && r.size == 1) {
      err_ = SyntaxErr("invalid UTF-8");
      return false;
    }
    rest.remove_prefix(r.size);
    if (!detail::IsInCharacterRange(r.r)) {
      err_ = SyntaxErr("illegal character code " + FormatU(r.r));
      return false;
    }
  }
  return true;
}

bool Decoder::AttrVal() {
  unsigned char b;
  if (!MustGetc(b)) return false;
  if (b == '"' || b == '\'') return Text(b, false);
  if (strict_) {
    err_ = SyntaxErr("unquoted or missing attribute value in element");
    return false;
  }
  // An unquoted value ends at the first byte outside this set, which is pushed back: "50%" gives
  // "50", and the '%' is then refused as the start of an attribute name.
  Ungetc(b);
  buf_.clear();
  for (;;) {
    if (!MustGetc(b)) return false;
    if (('a' <= b && b <= 'z') || ('A' <= b && b <= 'Z') || ('0' <= b && b <= '9') || b == '_' ||
        b == ':' || b == '-') {
      buf_.push_back(static_cast<char>(b));
    } else {
      Ungetc(b);
      break;
    }
  }
  return true;
}

// Reports tokens as written, with prefixes unresolved and nesting unchecked. On failure t may be
// partly filled, so NextToken clears it.
errs::error Decoder::RawToken(Token& t) {
  t = Token{};
  if (err_) return err_;
  if (need_close_) {
    // The last element was self-closing: its end half now.
    need_close_ = false;
    t.kind = Token::kEndElement;
    t.name = to_close_;
    return nullptr;
  }
  unsigned char b;
  if (!Getc(b)) return err_;
  if (b != '<') {
    Ungetc(b);
    if (!Text(-1, false)) return err_;
    t.kind = Token::kCharData;
    t.data = buf_;
    return nullptr;
  }
  if (!MustGetc(b)) return err_;
  switch (b) {
    case '/': {
      Name name;
      if (!NsName(name)) {
        // Applies when no name started here; a more precise error already set by NsName is kept.
        // The same pattern recurs for targets, elements and attributes.
        if (!err_) err_ = SyntaxErr("expected element name after </");
        return err_;
      }
      Space();
      if (!MustGetc(b)) return err_;
      if (b != '>') {
        err_ = SyntaxErr("invalid characters between </" + name.local + " and >");
        return err_;
      }
      t.kind = Token::kEndElement;
      t.name = std::move(name);
      return nullptr;
    }
    case '?': {
      std::string target;
      if (!NameToken(target)) {
        if (!err_) err_ = SyntaxErr("expected target name after <?");
        return err_;
      }
      Space();
      buf_.clear();
      unsigned char p = 0;
      for (;;) {
        if (!MustGetc(b)) return err_;
        buf_.push_back(static_cast<char>(b));
        if (p == '?' && b == '>') break;
        p = b;
      }
      // The loop stores the closing "?>" as well, so at least two bytes are present, and "<?a?>"
      // gives empty data.
      std::string data = buf_.substr(0, buf_.size() - 2);
      // A declaration without version or encoding is accepted. The errors below are plain ones and
      // carry no line number.
      if (target == "xml") {
        const std::string ver = ProcInstParam("version", data);
        if (!ver.empty() && ver != "1.0") {
          err_ = errs::New("xml: unsupported version " + gofmt::Quote(ver) + "; only version 1.0 is supported");
          return err_;
        }
        const std::string enc = ProcInstParam("encoding", data);
        if (!enc.empty() && !EqualFoldAscii(enc, "utf-8")) {
          err_ = errs::New("xml: encoding " + gofmt::Quote(enc) + " declared but Decoder.CharsetReader is nil");
          return err_;
        }
      }
      t.kind = Token::kProcInst;
      t.target = std::move(target);
      t.data = std::move(data);
      return nullptr;
    }
    case '!': {
      if (!MustGetc(b)) return err_;
      if (b == '-') {
        if (!MustGetc(b)) return err_;
        if (b != '-') {
          err_ = SyntaxErr("invalid sequence <!- not part of <!--");
          return err_;
        }
        buf_.clear();
        unsigned char p0 = 0, p1 = 0;
        for (;;) {
          if (!MustGetc(b)) return err_;
          buf_.push_back(static_cast<char>(b));
          // Two hyphens must be followed directly by '>', so "<!--a--->" is refused at its third
          // closing hyphen, while "<!---->" is an empty comment.
          if (p0 == '-' && p1 == '-') {
            if (b != '>') {
              err_ = SyntaxErr("invalid sequence \"--\" not allowed in comments");
              return err_;
            }
            break;
          }
          p0 = p1;
          p1 = b;
        }
        t.kind = Token::kComment;
        t.data = buf_.substr(0, buf_.size() - 3);
        return nullptr;
      }
      if (b == '[') {
        static constexpr char kCdata[] = "CDATA[";
        for (int i = 0; i < 6; ++i) {
          if (!MustGetc(b)) return err_;
          if (b != static_cast<unsigned char>(kCdata[i])) {
            err_ = SyntaxErr("invalid <![ sequence");
            return err_;
          }
        }
        if (!Text(-1, true)) return err_;
        t.kind = Token::kCharData;
        t.data = buf_;
        return nullptr;
      }
      // A directive (<!DOCTYPE ...>): quoted brackets do not nest, comments
      // inside become one blank.
      buf_.clear();
      buf_.push_back(static_cast<char>(b));
      unsigned char inquote = 0;
      int depth = 0;
      for (;;) {
        if (!MustGetc(b)) return err_;
        // In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the inner '<' raises depth to 1 and its '>' lowers
        // it to 0, so the last '>' is the one that ends the directive.
        if (inquote == 0 && b == '>' && depth == 0) break;
        bool handle = true;
        while (handle) {
          handle = false;
          buf_.push_back(static_cast<char>(b));
          if (b == inquote) {
            inquote = 0;
          } else if (inquote != 0) {
            // inside quotes
          } else if (b == '\'' || b == '"') {
            inquote = b;
          } else if (b == '>') {
            --depth;
          } else if (b == '<') {
            static constexpr char kOpen[] = "!--";
            bool is_comment = true;
            for (int i = 0; i < 3; ++i) {
              if (!MustGetc(b)) return err_;
              if (b != static_cast<unsigned char>(kOpen[i])) {
                // The bytes that did match were held back, so they are written now. The one that
                // did not may itself be a quote or bracket, and goes through the whole chain
                // again.
                for (int j = 0; j < i; ++j) buf_.push_back(kOpen[j]);
                ++depth;
                handle = true;  // handle b as a new byte
                is_comment = false;
                break;
              }
            }
            if (is_comment) {
              // The matched "!--" was never stored, so removing one byte leaves no trace of the
              // comment's opening.
              buf_.pop_back();  // the '<'
              unsigned char c0 = 0, c1 = 0;
              for (;;) {
                if (!MustGetc(b)) return err_;
                if (c0 == '-' && c1 == '-' && b == '>') break;
                c0 = c1;
                c1 = b;
              }
              buf_.push_back(' ');
            }
          }
        }
      }
      t.kind = Token::kDirective;
      t.data = buf_;
      return nullptr;
    }
    default:
      break;
  }

  // An element's start tag.
  Ungetc(b);
  Name name;
  if (!NsName(name)) {
    if (!err_) err_ = SyntaxErr("expected element name after <");
    return err_;
  }
  std::vector<Attr> attrs;
  bool empty = false;
  for (;;) {
    Space();
    if (!MustGetc(b)) return err_;
    if (b == '/') {
      empty = true;
      if (!MustGetc(b)) return err_;
      if (b != '>') {
        err_ = SyntaxErr("expected /> in element");
        return err_;
      }
      break;
    }
    if (b == '>') break;
    // The byte belongs to the attribute name. Blanks between attributes are not required, and
    // repeated names are all kept in source order.
    Ungetc(b);
    Attr a;
    if (!NsName(a.name)) {
      if (!err_) err_ = SyntaxErr("expected attribute name in element");
      return err_;
    }
    Space();
    if (!MustGetc(b)) return err_;
    if (b != '=') {
      if (strict_) {
        err_ = SyntaxErr("attribute name without = in element");
        return err_;
      }
      Ungetc(b);
      // Outside strict mode a bare attribute gets its own name as value, so "<input checked>"
      // yields checked="checked".
      a.value = a.name.local;
    } else {
      Space();
      if (!AttrVal()) return err_;
      // Copied now because reading the next attribute name clears buf_.
      a.value = buf_;
    }
    attrs.push_back(std::move(a));
  }
  if (empty) {
    need_close_ = true;
    // Has to be copied before name is moved into the token below.
    to_close_ = name;
  }
  t.kind = Token::kStartElement;
  t.name = std::move(name);
  t.attr = std::move(attrs);
  return nullptr;
}

// Replaces a prefix in n.space by the URL bound to it; an unknown prefix stays as it is. An
// attribute without a prefix is left alone, because the default name space applies to elements
// alone.
void Decoder::Translate(Name& n, bool is_element_name) {
  if (n.space == kXmlnsPrefix) return;
  if (n.space.empty() && !is_element_name) return;
  if (n.space == kXmlPrefix) {
    n.space = kXmlURL;
  } else if (n.space.empty() && n.local == kXmlnsPrefix) {
    return;
  }
  auto it = ns_.find(n.space);
  if (it != ns_.end()) {
    n.space = it->second;
  } else if (n.space.empty()) {
    n.space = "";  // no default name space is set
  }
}

// Expects t.name already translated, since the stack holds translated start names and two prefixes
// bound to the same URL must match.
bool Decoder::PopElement(Token& t) {
  const Name name = t.name;
  if (stk_.empty() || stk_.back().kind != StackEntry::kStart) {
    if (!stk_.empty()) stk_.pop_back();
    err_ = SyntaxErr("unexpected end element </" + name.local + ">");
    return false;
  }
  StackEntry s = std::move(stk_.back());
  stk_.pop_back();
  if (s.name.local != name.local) {
    if (!strict_) {
      // For "<a><b></a>" the end of b is reported first and the end of a is queued for the next
      // call. With no matching start left, the emptied stack ends this with an error.
      need_close_ = true;
      to_close_ = t.name;
      t.name = s.name;
      return true;
    }
    err_ = SyntaxErr("element <" + s.name.local + "> closed by </" + name.local + ">");
    return false;
  }
  if (s.name.space != name.space) {
    err_ = SyntaxErr("element <" + s.name.local + "> in space " + s.name.space + " closed by </" +
                     name.local + "> in space " + name.space);
    return false;
  }
  // Undo the name-space translations of the element just closed.
  while (!stk_.empty() && stk_.back().kind != StackEntry::kStart) {
    StackEntry ns = std::move(stk_.back());
    stk_.pop_back();
    if (ns.ok) {
      ns_[ns.name.local] = ns.name.space;
    } else {
      ns_.erase(ns.name.local);
    }
  }
  return true;
}

errs::error Decoder::NextToken(Token& t) {
  errs::error err = RawToken(t);
  if (err) {
    // Input may end normally only when no element is open. err_ itself still holds EOF, so a
    // repeated call gives the same answer.
    if (IsEOF(err) && !stk_.empty()) err = SyntaxErr("unexpected EOF");
    t = Token{};
    return err;
  }
  if (t.kind == Token::kStartElement) {
    // All declarations are bound before a name is translated, because a prefix may be used ahead
    // of its declaration: <p:a p:x="1" xmlns:p="u">.
    for (const Attr& a : t.attr) {
      if (a.name.space == kXmlnsPrefix) {
        auto it = ns_.find(a.name.local);
        // Saves the outer binding before it is replaced, with the old URL in space and the prefix
        // in local. Redeclaring p from "u1" to "u2" pushes {"u1", "p"} with ok true.
        stk_.push_back({StackEntry::kNs, Name{it != ns_.end() ? it->second : "", a.name.local},
                        it != ns_.end()});
        ns_[a.name.local] = a.value;
      }
      if (a.name.space.empty() && a.name.local == kXmlnsPrefix) {
        auto it = ns_.find("");
        stk_.push_back({StackEntry::kNs, Name{it != ns_.end() ? it->second : "", ""}, it != ns_.end()});
        ns_[""] = a.value;
      }
    }
    Translate(t.name, true);
    for (Attr& a : t.attr) Translate(a.name, false);
    stk_.push_back({StackEntry::kStart, t.name, false});
  } else if (t.kind == Token::kEndElement) {
    // Must precede PopElement, which removes the bindings that the element's own end tag may use.
    Translate(t.name, true);
    if (!PopElement(t)) {
      t = Token{};
      return err_;
    }
  }
  return nullptr;
}

// Call it right after a start token to consume everything through the matching end. For "<b/></a>"
// depth goes to 1, back to 0, and the end of a returns. Input that stops earlier gives an error.
errs::error Decoder::Skip() {
  int64_t depth = 0;
  Token t;
  for (;;) {
    if (errs::error err = NextToken(t)) return err;
    if (t.kind == Token::kStartElement) {
      ++depth;
    } else if (t.kind == Token::kEndElement) {
      if (depth == 0) return nullptr;
      --depth;
    }
  }
}

}  // namespace goxml
