// Any bytes as a reply read from a management file: the token layer in both
// modes (checked and raw tokens, skipping), a record of every field kind, and
// each reply decoder of the management-file operations. Every way must end in
// a value or an error, and the token offsets only move forward within the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manage/replies.h"
#include "storage/xml/goxml.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads tokens to the end; `raw` without nesting checks, `skip` skipping
// every element after its start tag.
void Tokens(std::string_view input, goxml::Mode mode, bool raw, bool skip) {
  goxml::Decoder d(input, mode);
  int64_t last = 0;
  for (int i = 0; i < 100000; ++i) {
    goxml::Token t;
    errs::error err = raw ? d.RawToken(t) : d.NextToken(t);
    Check(d.InputOffset() >= last && d.InputOffset() <= static_cast<int64_t>(input.size()));
    last = d.InputOffset();
    if (err) return;
    if (skip && t.kind == goxml::Token::kStartElement && d.Skip()) return;
  }
}

struct Entry {
  std::string Name;
  int64_t Size = 0;
  std::string Kind;
};

void Record(std::string_view input, goxml::Mode mode) {
  std::string text, attr, chardata, inner, nested;
  int64_t number = 0, attrNumber = 0;
  bool present = false, childPresent = false;
  std::vector<Entry> entries;
  goxml::Struct s;
  s.Text("a>b>text", &text)
      .Int("a>number", &number)
      .AttrText("name", &attr)
      .AttrInt("size", &attrNumber)
      .CharData(&chardata)
      .InnerXML(&inner)
      .Present("flag", &present)
      .Child("child", &childPresent, [&](goxml::Struct& c) { c.Text("value", &nested); })
      .List<Entry>("list>entry", &entries, [](goxml::Struct& e, Entry& v) {
        e.AttrText("name", &v.Name).Int("size", &v.Size).CharData(&v.Kind);
      });
  (void)goxml::Unmarshal(input, s, mode);
  (void)goxml::EscapeText(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (goxml::Mode mode : {goxml::Mode::kStrict, goxml::Mode::kLenient}) {
    Tokens(input, mode, false, false);
    Tokens(input, mode, true, false);
    Tokens(input, mode, false, true);
    Record(input, mode);
  }
  {
    manage::envelopeReplyT e;
    (void)manage::DecodeEnvelope(input, "trelmReply", e);
  }
  {
    manage::getVolumeInfoReplyT r;
    (void)manage::DecodeGetVolumeInfoReply(input, r);
  }
  {
    manage::modifyVolumeInfoReplyT r;
    (void)manage::DecodeModifyVolumeInfoReply(input, r);
  }
  {
    manage::getResourceInfoReplyT r;
    (void)manage::DecodeGetResourceInfoReply(input, r);
  }
  {
    manage::setResourceInfoReplyT r;
    (void)manage::DecodeSetResourceInfoReply(input, r);
  }
  {
    manage::startEventEpochT r;
    (void)manage::DecodeStartEventEpoch(input, r);
  }
  {
    manage::getInactiveEpochIntervalT r;
    (void)manage::DecodeGetInactiveEpochInterval(input, r);
  }
  {
    manage::listEpochsT r;
    (void)manage::DecodeListEpochs(input, r);
  }
  return 0;
}
