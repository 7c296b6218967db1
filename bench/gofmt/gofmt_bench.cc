// The Go-compatible formatter and JSON codec against the C library and the
// JSON library they stand on, in the same run: snprintf for the log-line
// formats, nlohmann's own dump and parse for the records.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace {

// Times each job twice, once through the Go-style code and once through a conventional
// counterpart, so that neighbouring results can be compared. The formatting pairs render the same
// text, and the snprintf side goes through a wrapper that also returns a std::string, so both pay
// for building a result. The JSON pairs share the Chunk records: gojson works from the field table
// in GoJsonFields, nlohmann goes through a Json value. Both parsing cases read text written by
// gojson::Marshal, so they see the same bytes.
const std::string kOld = "cn=old,ou=servers,o=example";
const std::string kNew = "cn=new,ou=servers,o=example";
const std::string kPath = "/media/VOL1/projects/2024/report-final.docx";

// Declared apart from its definition because GCC does not accept the attribute in this position on
// a definition. With it the compiler checks each call's arguments against the format.
std::string Snprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Snprintf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // n is the full formatted length, so a line has to fit in buf with its terminator; the formats
  // used here stay well below 512 bytes.
  return std::string(buf, static_cast<size_t>(n));
}

void BM_Gofmt_ConfigLine(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(gofmt::Sprintf("%d: %s = %v -> %v, ", 3, "Fdn", kOld, kNew));
}
void BM_Snprintf_ConfigLine(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(Snprintf("%d: %s = %s -> %s, ", 3, "Fdn", kOld.c_str(), kNew.c_str()));
}

void BM_Gofmt_ErrorLine(benchmark::State& st) {
  // Made once outside the loop, so creating the error is not timed.
  const errs::error err = errs::New("ErrInternalError: open failed, permission denied");
  for (auto _ : st) benchmark::DoNotOptimize(gofmt::Sprintf("Failed to migrate %s: %v", kPath, err));
}
void BM_Snprintf_ErrorLine(benchmark::State& st) {
  const errs::error err = errs::New("ErrInternalError: open failed, permission denied");
  for (auto _ : st)
    benchmark::DoNotOptimize(Snprintf("Failed to migrate %s: %s", kPath.c_str(), err.Error().c_str()));
}

void BM_Gofmt_Numbers(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(gofmt::Sprintf("%d files, %d bytes, %.4f MB/s, %v s", 1234, int64_t{987654321}, 123.4567, 2.5));
}
void BM_Snprintf_Numbers(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(Snprintf("%d files, %lld bytes, %.4f MB/s, %g s", 1234, 987654321LL, 123.4567, 2.5));
}

void BM_Gofmt_Record(benchmark::State& st) {
  // The record value is also built before timing starts. %+v adds field names, giving {RunId:42
  // Path:... Chunks:[1 2 3] Err:<nil>}, which the snprintf case spells out by hand.
  const gofmt::Value task = gofmt::Value::Record(
      "main.FileRequest", {{"RunId", gofmt::ToValue(42)}, {"Path", gofmt::ToValue(kPath)},
                           {"Chunks", gofmt::ToValue(std::vector<int>{1, 2, 3})}, {"Err", gofmt::Value::Nil("error")}});
  for (auto _ : st) benchmark::DoNotOptimize(gofmt::Sprintf("Got task %+v on pool %s:\n", task, "FilePool"));
}
void BM_Snprintf_Record(benchmark::State& st) {
  const std::vector<int> chunks{1, 2, 3};
  for (auto _ : st)
    benchmark::DoNotOptimize(Snprintf("Got task {RunId:%d Path:%s Chunks:[%d %d %d] Err:%s} on pool %s:\n", 42,
                                      kPath.c_str(), chunks[0], chunks[1], chunks[2], "<nil>", "FilePool"));
}

struct Chunk {
  std::string ChunkId;
  int64_t Offset = 0;
  std::string Checksum;
};
// Only the pointer's type matters here; its value is unused. The key names must stay equal to
// those in ChunksJson and BM_Nlohmann_ParseChunks.
constexpr auto GoJsonFields(const Chunk*) {
  return gojson::Record<Chunk>("main.Chunk", gojson::Field("chunkid", &Chunk::ChunkId),
                               gojson::Field("offset", &Chunk::Offset), gojson::Field("checksum", &Chunk::Checksum));
}

std::vector<Chunk> Chunks(size_t n) {
  std::vector<Chunk> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Starting at 100000000000 keeps the last group at twelve digits, so an id has the usual 36
    // characters of a UUID: 24 fixed and 12 counted.
    v[i] = {"0f8e2c7a-1b2c-4d5e-8f90-" + std::to_string(100000000000 + i), static_cast<int64_t>(i + 1),
            "q83vEjRWeJCrze8SNFZ4kA=="};
  }
  return v;
}

gojson::Json ChunksJson(const std::vector<Chunk>& v) {
  gojson::Json j = gojson::Json::array();
  // nlohmann turns a list of pairs that each start with a string into an object, so each push adds
  // one object.
  for (const Chunk& c : v) j.push_back({{"chunkid", c.ChunkId}, {"offset", c.Offset}, {"checksum", c.Checksum}});
  return j;
}

void BM_Gojson_MarshalChunks(benchmark::State& st) {
  const auto v = Chunks(1000);
  std::string out;
  for (auto _ : st) benchmark::DoNotOptimize(gojson::Marshal(v, out));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
void BM_Nlohmann_DumpChunks(benchmark::State& st) {
  // The library's own path: build its value, then write it.
  const auto v = Chunks(1000);
  // Copied out of the loop because the dumped string dies with its iteration.
  size_t size = 0;
  for (auto _ : st) {
    const std::string out = ChunksJson(v).dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}

void BM_Gojson_UnmarshalChunks(benchmark::State& st) {
  std::string text;
  (void)gojson::Marshal(Chunks(1000), text);
  for (auto _ : st) {
    // A new vector each time, so no decode profits from the storage of the one before.
    std::vector<Chunk> v;
    benchmark::DoNotOptimize(gojson::Unmarshal(text, v));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
void BM_Nlohmann_ParseChunks(benchmark::State& st) {
  // The library's own path: parse, then read each field out by name.
  std::string text;
  (void)gojson::Marshal(Chunks(1000), text);
  for (auto _ : st) {
    // The false turns exceptions off: bad text would give a discarded value instead of a throw.
    const gojson::Json j = gojson::Json::parse(text, nullptr, false);
    std::vector<Chunk> v;
    v.reserve(j.size());
    for (const auto& e : j) {
      // e is const, and the const operator[] requires the key to exist, so each element must carry
      // all three fields.
      v.push_back({e["chunkid"].get<std::string>(), e["offset"].get<int64_t>(), e["checksum"].get<std::string>()});
    }
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

BENCHMARK(BM_Gofmt_ConfigLine);
BENCHMARK(BM_Snprintf_ConfigLine);
BENCHMARK(BM_Gofmt_ErrorLine);
BENCHMARK(BM_Snprintf_ErrorLine);
BENCHMARK(BM_Gofmt_Numbers);
BENCHMARK(BM_Snprintf_Numbers);
BENCHMARK(BM_Gofmt_Record);
BENCHMARK(BM_Snprintf_Record);
BENCHMARK(BM_Gojson_MarshalChunks);
BENCHMARK(BM_Nlohmann_DumpChunks);
BENCHMARK(BM_Gojson_UnmarshalChunks);
BENCHMARK(BM_Nlohmann_ParseChunks);

}  // namespace
