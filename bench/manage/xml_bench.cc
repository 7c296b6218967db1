// Reading management-file replies: our Go-compatible reader filling the
// reply records, against expat only tokenising the same bytes (no records).
// The ratio of the two throughputs is what bench/RESULTS.md reports.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "storage/manage/replies.h"

namespace {

// Compares decoding XML replies into records with expat merely walking the same text. Each
// document is built once before timing, and both sides count its full size per iteration, so their
// byte rates compare directly. The decoding cases fill a new record every time, while the expat
// cases share one helper that creates and frees a parser every time. Two documents are generated,
// with their length set by the benchmark argument.
std::string VolumeInfoReply() {
  return "<getVolumeInfo type=\"all\"><basicInfo><volumeName>VOL1</volumeName><mountPoint>/media/trelm/VOL1"
         "</mountPoint><device>trelm-1</device><poolName>POOL1</poolName><volumeState>mounted</volumeState>"
         "</basicInfo><attributeInfo><supportedAttributes><volumeEncrypted/><salvage/><compression/>"
         "<directoryQuota/><userQuota/><flushFiles/><mfl/><snapshot/><backup/><shredding/><userTransaction/>"
         "<migration/><volumeADEnabled/></supportedAttributes><enabledAttributes><salvage enabled=\"yes\"/>"
         "<snapshot enabled=\"yes\"/><migration enabled=\"yes\"/></enabledAttributes></attributeInfo>"
         "<result value=\"0\"><description>success</description></result></getVolumeInfo>";
}

// Active values run from 0 to n-1 and used values from n to 2n-1: n = 2 gives 0 and 1, then 2 and
// 3. An argument of 1000 therefore means 2,000 epoch elements.
std::string ListEpochsReply(int n) {
  std::string s = "<listEpochs><activeEpochs>";
  for (int i = 0; i < n; ++i) s += "<epoch value=\"" + std::to_string(i) + "\"/>";
  s += "</activeEpochs><usedEpochs>";
  for (int i = 0; i < n; ++i) s += "<epoch value=\"" + std::to_string(n + i) + "\"/>";
  return s + "</usedEpochs><result value=\"0\"/></listEpochs>";
}

void Expat(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    // Created inside the loop because an expat parser that has finished a document cannot take
    // another without a reset.
    XML_Parser p = XML_ParserCreate("UTF-8");
    // The handlers do nothing, but having them makes expat prepare names, attributes and text and
    // call out for each, as a real reader would need.
    XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    // XML_TRUE marks this as the final piece, so the whole document is parsed in one call and a
    // truncated one would be an error.
    const auto st = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    benchmark::DoNotOptimize(st);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_VolumeInfo_Ours(benchmark::State& state) {
  const std::string doc = VolumeInfoReply();
  for (auto _ : state) {
    // Declared inside the loop, so building and destroying the record are part of the measured
    // time.
    manage::getVolumeInfoReplyT r;
    errs::error err = manage::DecodeGetVolumeInfoReply(doc, r);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_VolumeInfo_Expat(benchmark::State& state) { Expat(state, VolumeInfoReply()); }

void BM_ListEpochs_Ours(benchmark::State& state) {
  const std::string doc = ListEpochsReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    manage::listEpochsT r;
    errs::error err = manage::DecodeListEpochs(doc, r);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_ListEpochs_Expat(benchmark::State& state) { Expat(state, ListEpochsReply(static_cast<int>(state.range(0)))); }

// A large raw envelope: the reader must capture the content as it skips it.
void BM_Envelope_Ours(benchmark::State& state) {
  const std::string doc = "<trelmReply><volume>" + ListEpochsReply(static_cast<int>(state.range(0))) +
                          "</volume></trelmReply>";
  for (auto _ : state) {
    manage::envelopeReplyT r;
    errs::error err = manage::DecodeEnvelope(doc, "trelmReply", r);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_Envelope_Expat(benchmark::State& state) {
  // This text must stay the same as in BM_Envelope_Ours, or the two rates would describe different
  // documents.
  Expat(state, "<trelmReply><volume>" + ListEpochsReply(static_cast<int>(state.range(0))) + "</volume></trelmReply>");
}

BENCHMARK(BM_VolumeInfo_Ours);
BENCHMARK(BM_VolumeInfo_Expat);
// Both sides of a pair need the same argument for their ratio to mean anything.
BENCHMARK(BM_ListEpochs_Ours)->Arg(1000);
BENCHMARK(BM_ListEpochs_Expat)->Arg(1000);
BENCHMARK(BM_Envelope_Ours)->Arg(10000);
BENCHMARK(BM_Envelope_Expat)->Arg(10000);

}  // namespace
