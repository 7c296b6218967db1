// The management-file XML reader against the peers' own decoder: every row of
// the corpus (and every prefix and one-byte deletion of a few real replies)
// is read by both, in strict and lenient mode, and the records, token streams
// and error texts must agree exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/gofmt.h"
#include "oracle_runner.h"
#include "storage/manage/replies.h"
#include "storage/xml/goxml.h"

namespace {

// Feeds the same inputs to the C++ reader and to an external oracle program, then compares what
// the two report. The test gathers rows from the corpus, from mutations and from inline lists,
// writes them to one records file and runs the oracle over it. ParseOracle turns the printed
// answer into Outcomes, and ReadWithCpp builds the C++ side in the same form. The two lists are
// matched by index, so rows must keep their order and number from writing to comparing. Fields are
// compared as ordered pairs, so the order of the Flat calls is part of what is checked.
struct Row {
  std::string schema;
  std::string mode;  // "strict" or "lenient"
  std::string input;
};

// An err of "-" means success. A failed record has its error text here and no fields, while the
// tokens and parseint schemas put error text in a field and leave err at "-".
struct Outcome {
  std::string err = "-";
  std::vector<std::pair<std::string, std::string>> fields;
};

// Turns each value into text under a dotted path, so the comparison needs no knowledge of the
// record types. It holds a reference, so the Outcome must outlive it.
class Flat {
 public:
  explicit Flat(Outcome& o) : o_(o) {}
  void S(const std::string& path, const std::string& v) { o_.fields.emplace_back(path, v); }
  // Records presence alone: two elements that are both there compare equal whatever they hold.
  void B(const std::string& path, bool set) { S(path, set ? "set" : "nil"); }
  void I(const std::string& path, int64_t v) { S(path, std::to_string(v)); }

 private:
  Outcome& o_;
};

void FlatResult(Flat& f, const std::string& p, const manage::resultT& r) {
  f.S(p + ".Value", r.Value);
  f.S(p + ".Description", r.Description);
}

void FlatEflResult(Flat& f, const std::string& p, const manage::eflResultT& r) {
  // Value is a number in this result, unlike the text Value in FlatResult, so it is compared in
  // its decimal form.
  f.I(p + ".Value", r.Value);
  f.S(p + ".Description", r.Description);
}

void FlatAttributes(Flat& f, const std::string& p, const manage::attributesT& a) {
  f.S(p + ".Value", a.Value);
  f.B(p + ".VolumeEncrypted", a.VolumeEncrypted);
  f.B(p + ".Readonly", a.Readonly);
  f.B(p + ".Salvage", a.Salvage);
  f.B(p + ".Compression", a.Compression);
  f.B(p + ".DirectoryQuota", a.DirectoryQuota);
  f.B(p + ".UserQuota", a.UserQuota);
  f.B(p + ".FlushFiles", a.FlushFiles);
  f.B(p + ".Mfl", a.Mfl);
  f.B(p + ".Snapshot", a.Snapshot);
  f.B(p + ".Backup", a.Backup);
  f.B(p + ".Shredding", a.Shredding);
  f.B(p + ".UserTransaction", a.UserTransaction);
  f.B(p + ".Migration", a.Migration);
  f.B(p + ".VolumeADEnabled", a.VolumeADEnabled);
  f.S(p + ".Data", a.Data);
}

void FlatScript(Flat& f, const std::string& p, const manage::scriptT& s) {
  f.B(p + ".Script", s.Present);
  // An absent script gives one field and a present but empty one gives two, so the two cases stay
  // distinguishable.
  if (s.Present) f.S(p + ".Script.Value", s.Value);
}

// The leading letter keeps kinds apart when their text is equal. A start tag a with attribute
// x="1" and no namespaces becomes "S |a |x=1". Attributes keep the token's order, so a reordered
// or repeated one shows up as a difference.
std::string Describe(const goxml::Token& t) {
  switch (t.kind) {
    case goxml::Token::kStartElement: {
      std::string s = "S " + t.name.space + "|" + t.name.local;
      for (const goxml::Attr& a : t.attr) s += " " + a.name.space + "|" + a.name.local + "=" + a.value;
      return s;
    }
    case goxml::Token::kEndElement: return "E " + t.name.space + "|" + t.name.local;
    case goxml::Token::kCharData: return "C " + t.data;
    case goxml::Token::kComment: return "M " + t.data;
    case goxml::Token::kProcInst: return "P " + t.target + " " + t.data;
    case goxml::Token::kDirective: return "D " + t.data;
    default: return "?";
  }
}

// Reads one row with the C++ reader, in the form the oracle prints.
Outcome ReadWithCpp(const Row& row) {
  Outcome o;
  Flat f(o);
  // Only the tokens branch uses this mode. The record decoders take no mode argument, so for them
  // row.mode matters only as something the oracle is told.
  const goxml::Mode mode = row.mode == "strict" ? goxml::Mode::kStrict : goxml::Mode::kLenient;
  errs::error err;
  const std::string& in = row.input;
  if (row.schema == "tokens") {
    goxml::Decoder d(in, mode);
    goxml::Token t;
    // The loop has no exit but an error, so the end of input must arrive as one too. The tokens
    // read before it stay in the list, followed by a final "err" field.
    for (int j = 0;; ++j) {
      if (errs::error e = d.NextToken(t)) {
        f.S("err", e.Error());
        break;
      }
      f.S("tok" + std::to_string(j), Describe(t));
    }
    return o;
  }
  if (row.schema == "escape") {
    f.S("out", goxml::EscapeText(in));
    return o;
  }
  if (row.schema == "parseint") {
    int64_t v = 0;
    errs::error e = goxml::ParseInt(in, v);
    // Success and failure share the "out" field, so the number or the error text is compared in
    // the same place.
    f.S("out", e ? e.Error() : std::to_string(v));
    return o;
  }
  // These four replies share one decoder, which is given the schema name, and only their Data is
  // compared.
  if (row.schema == "trelmReply" || row.schema == "haldoReply" || row.schema == "volume" ||
      row.schema == "fileEventList") {
    manage::envelopeReplyT r;
    err = manage::DecodeEnvelope(in, row.schema, r);
    if (!err) f.S("Data", r.Data);
  } else if (row.schema == "getVolumeInfo") {
    manage::getVolumeInfoReplyT r;
    err = manage::DecodeGetVolumeInfoReply(in, r);
    if (!err) {
      const auto& b = r.BasicInfo;
      f.S("BasicInfo.VolumeName", b.VolumeName);
      f.S("BasicInfo.MountPoint", b.MountPoint);
      f.S("BasicInfo.Device", b.Device);
      f.S("BasicInfo.PoolName", b.PoolName);
      f.S("BasicInfo.VolumeState", b.VolumeState);
      f.S("BasicInfo.Data", b.Data);
      FlatAttributes(f, "AttributeInfo.SupportedAttributes", r.AttributeInfo.SupportedAttributes);
      FlatAttributes(f, "AttributeInfo.EnabledAttributes", r.AttributeInfo.EnabledAttributes);
      FlatResult(f, "Result", r.Result);
    }
  } else if (row.schema == "modifyVolumeInfo") {
    manage::modifyVolumeInfoReplyT r;
    err = manage::DecodeModifyVolumeInfoReply(in, r);
    if (!err) FlatResult(f, "Result", r.Result);
  } else if (row.schema == "getResourceInfo") {
    manage::getResourceInfoReplyT r;
    err = manage::DecodeGetResourceInfoReply(in, r);
    if (!err) {
      FlatScript(f, "UnloadScript", r.UnloadScript);
      FlatScript(f, "LoadScript", r.LoadScript);
      FlatScript(f, "MonitorScript", r.MonitorScript);
    }
  } else if (row.schema == "setResourceInfo") {
    manage::setResourceInfoReplyT r;
    err = manage::DecodeSetResourceInfoReply(in, r);
    if (!err) FlatResult(f, "Result", r.Result);
  } else if (row.schema == "startEventEpoch") {
    manage::startEventEpochT r;
    err = manage::DecodeStartEventEpoch(in, r);
    if (!err) {
      f.S("NewEpoch.Value", r.NewEpoch.Value);
      FlatEflResult(f, "Result", r.Result);
    }
  } else if (row.schema == "getInactiveEpochInterval") {
    manage::getInactiveEpochIntervalT r;
    err = manage::DecodeGetInactiveEpochInterval(in, r);
    if (!err) {
      f.S("Interval.Value", r.Interval.Value);
      FlatEflResult(f, "Result", r.Result);
    }
  } else if (row.schema == "listEpochs") {
    manage::listEpochsT r;
    err = manage::DecodeListEpochs(in, r);
    if (!err) {
      // The length goes in before the elements, so an empty list still leaves a field, "0", to
      // compare.
      f.S("ActiveEpochs.len", std::to_string(r.ActiveEpochs.size()));
      for (size_t i = 0; i < r.ActiveEpochs.size(); ++i)
        f.S("ActiveEpochs[" + std::to_string(i) + "].Value", r.ActiveEpochs[i].Value);
      f.S("UsedEpochs.len", std::to_string(r.UsedEpochs.size()));
      for (size_t i = 0; i < r.UsedEpochs.size(); ++i)
        f.S("UsedEpochs[" + std::to_string(i) + "].Value", r.UsedEpochs[i].Value);
      FlatEflResult(f, "Result", r.Result);
    }
  } else {
    ADD_FAILURE() << "unknown schema " << row.schema;
  }
  // The tokens, escape and parseint branches have already returned, so only record decoders report
  // through err.
  if (err) {
    o.err = err.Error();
    o.fields.clear();
  }
  return o;
}

// The mode each record is read in by the agent; rows are read in that mode
// only (the token stream is compared in both).
std::string AgentMode(const std::string& schema) {
  // A schema not listed here falls through to strict. The result is written to the records file
  // for the oracle, so this list has to match the modes the C++ decoders use internally.
  if (schema == "trelmReply" || schema == "haldoReply" || schema == "volume" || schema == "fileEventList" ||
      schema == "getVolumeInfo" || schema == "modifyVolumeInfo")
    return "lenient";
  return "strict";
}

// Takes two hex digits per byte, so "4a6f" gives "Jo". Empty input gives an empty string, and an
// odd last digit is dropped.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads lines tagged row, err or field. An err or field line belongs to the latest row line, so a
// row line must come first; lines with another tag are ignored.
std::vector<Outcome> ParseOracle(const std::string& text) {
  std::vector<Outcome> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    if (tag == "row") {
      out.emplace_back();
    } else if (tag == "err") {
      std::string v;
      ls >> v;
      // Error texts come in hex, which has no dash, so the bare "-" cannot be mistaken for one.
      out.back().err = v == "-" ? "-" : Unhex(v);
    } else if (tag == "field") {
      std::string path, v;
      // An empty value leaves nothing after the path; v then stays empty and the field is still
      // recorded. The path is read as one word and so cannot contain a space.
      ls >> path >> v;
      out.back().fields.emplace_back(path, Unhex(v));
    }
  }
  return out;
}

std::vector<Row> LoadCorpus() {
  std::ifstream f(managetest::SourceDir() + "/tests/manage/xml_corpus.txt", std::ios::binary);
  std::vector<Row> rows;
  std::vector<std::string> schemas;
  std::string text;
  bool in_row = false;
  // Emits the rows of the section just finished. Text before the first header is skipped because
  // in_row is still false.
  auto flush = [&] {
    if (!in_row) return;
    // Removes just the newline added after the section's last line. An input that must end in a
    // newline needs a blank line after it: "<a>" and a blank line give "<a>\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // {{xHH}} stands for the byte HH.
    std::string input;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 3, "{{x") == 0 && i + 7 <= text.size() && text.compare(i + 5, 2, "}}") == 0) {
        input.push_back(static_cast<char>(std::stoi(text.substr(i + 3, 2), nullptr, 16)));
        // The mark is seven characters long: six are skipped here and one by the loop. "a{{x00}}b"
        // therefore becomes three bytes.
        i += 6;
      } else {
        input.push_back(text[i]);
      }
    }
    // Each section is read once for every schema in its header, then twice more as a token stream.
    for (const std::string& s : schemas) rows.push_back({s, AgentMode(s), input});
    rows.push_back({"tokens", "strict", input});
    rows.push_back({"tokens", "lenient", input});
    text.clear();
  };
  std::string line;
  while (std::getline(f, line)) {
    // An input line cannot itself start with "### ", but writing its first byte as {{x23}} gives
    // the same bytes.
    if (line.rfind("### ", 0) == 0) {
      // Must run before schemas is cleared, since it still needs the previous section's list.
      flush();
      in_row = true;
      schemas.clear();
      std::istringstream ss(line.substr(4));
      std::string s;
      while (std::getline(ss, s, ',')) schemas.push_back(s);
    } else if (in_row) {
      text += line + "\n";
    }
  }
  // The last section has no header after it to trigger this.
  flush();
  return rows;
}

// Every prefix and every one-byte deletion of a few real replies.
void AddMutations(std::vector<Row>& rows, const Row& base) {
  // Adds two rows per byte. "<a>" gives the prefixes "", "<" and "<a", and the deletions "a>",
  // "<>" and "<a". The full input is left out because the base row is already in the list.
  for (size_t n = 0; n < base.input.size(); ++n) {
    rows.push_back({base.schema, base.mode, base.input.substr(0, n)});
    std::string del = base.input;
    del.erase(n, 1);
    rows.push_back({base.schema, base.mode, del});
  }
}

TEST(XmlReader, AgreesWithThePeersDecoderRowForRow) {
  const std::string oracle = managetest::BuildDir() + "/go/xmloracle";
  ASSERT_EQ(access(oracle.c_str(), X_OK), 0) << "oracle not built: " << oracle;

  std::vector<Row> rows = LoadCorpus();
  // A missing corpus file gives an empty list, which would otherwise pass with almost nothing
  // compared.
  ASSERT_GT(rows.size(), 100u) << "corpus not found or cut short";
  // AddMutations appends to rows, so looping over rows itself would invalidate the iterators. The
  // copy also keeps mutated rows from being mutated again.
  const std::vector<Row> corpus = rows;
  for (const Row& r : corpus) {
    // The markers pick out a few inputs, because each one chosen adds twice its length in rows.
    if (r.schema == "getVolumeInfo" && r.input.find("VOL1") != std::string::npos) AddMutations(rows, r);
    if (r.schema == "getResourceInfo" && r.input.find("RES1") != std::string::npos) AddMutations(rows, r);
    if (r.schema == "trelmReply" && r.input.rfind("<trelmReply><volume>", 0) == 0) AddMutations(rows, r);
    if (r.schema == "listEpochs" && r.input.find("A7") != std::string::npos) AddMutations(rows, r);
  }
  // Covers both int64 limits and the first value beyond each, then signs, spaces and other bytes
  // whose error texts must match too.
  for (const char* s : {"", "0", "+5", "-5", " 5", "5 ", "007", "9223372036854775807", "9223372036854775808",
                        "-9223372036854775808", "-9223372036854775809", "1_000", "0x10", "99999999999999999999x",
                        "-", "+", "\xc3\xa9", "\x01", "\"q\"\\", "\xff", "\xe2\x80\xa8"}) {
    rows.push_back({"parseint", "strict", s});
  }
  for (const char* s : {"a<b>&'\"\t\n\r z", "\xff", "\x01\x7f", "\xc3\xa9\xef\xbf\xbd", "\xed\xa0\x80", "plain"}) {
    rows.push_back({"escape", "strict", s});
  }

  char dir_tmpl[] = "/tmp/xmlcorpus.XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string records = std::string(dir_tmpl) + "/records";
  {
    std::ofstream out(records, std::ios::binary);
    // The byte count lets an input hold newlines or zero bytes without escaping. The enclosing
    // block closes the stream, so the file is complete before the oracle opens it.
    for (const Row& r : rows) out << r.schema << " " << r.mode << " " << r.input.size() << "\n" << r.input;
  }
  std::string text;
  ASSERT_EQ(managetest::RunCapture({oracle, records}, text), 0);
  unlink(records.c_str());
  rmdir(dir_tmpl);
  const std::vector<Outcome> want = ParseOracle(text);
  // Stops here on a mismatch, because want is indexed by row number below.
  ASSERT_EQ(want.size(), rows.size());

  int failures = 0;
  // Stops after 20 differing rows, so one common cause does not flood the output.
  for (size_t i = 0; i < rows.size() && failures < 20; ++i) {
    const Outcome got = ReadWithCpp(rows[i]);
    const bool same = got.err == want[i].err && got.fields == want[i].fields;
    if (!same) {
      ++failures;
      std::ostringstream msg;
      msg << "row " << i << " (" << rows[i].schema << ", " << rows[i].mode << "): " << gofmt::Quote(rows[i].input)
          << "\n  peer err: " << want[i].err << "\n  ours err: " << got.err;
      // Walks the longer list, so a field that only one side has is shown against "(none)".
      const size_t n = std::max(got.fields.size(), want[i].fields.size());
      for (size_t j = 0; j < n; ++j) {
        const std::string w = j < want[i].fields.size() ? want[i].fields[j].first + "=" + gofmt::Quote(want[i].fields[j].second) : "(none)";
        const std::string g = j < got.fields.size() ? got.fields[j].first + "=" + gofmt::Quote(got.fields[j].second) : "(none)";
        if (w != g) msg << "\n  peer " << w << "\n  ours " << g;
      }
      ADD_FAILURE() << msg.str();
    }
  }
}

// The escaping that keeps a name from adding markup to a request.
TEST(XmlReader, EscapeTextWritesMarkupAsReferences) {
  // The ampersand that starts "&lt;" must not be escaped a second time.
  EXPECT_EQ(goxml::EscapeText("A<B&C"), "A&lt;B&amp;C");
  EXPECT_EQ(goxml::EscapeText("</volumeName><x>"), "&lt;/volumeName&gt;&lt;x&gt;");
  // Both quote characters become decimal references, 34 and 39, rather than named ones.
  EXPECT_EQ(goxml::EscapeText("q\"'"), "q&#34;&#39;");
}

}  // namespace
