// What one file's attribute calls cost through the volume emulator (FUSE)
// against the same calls on the plain backing folder with "user." names.
// Each benchmark runs twice: /0 the plain folder (baseline), /1 the volume.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/qlog.h"
#include "storage/fileattribs.h"
#include "volume.h"

namespace {

// Paths of two files per side, f1 as source and f2 as copy target, shared by all the benchmarks.
// The constructor returns at the first failed step, so the file paths may be empty and Ready must
// be asked before they are used.
struct Setup {
  std::string root;
  trelmfs::VolumeMount vol;
  std::string plain, plain2, onvol, onvol2;
  std::string error;

  Setup() {
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
      error = why;
      return;
    }
    char tmpl[] = "/tmp/attrs-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = tmpl;
    if (!vol.Start(root, "BENCH", &error, false)) return;
    ::mkdir((root + "/plain").c_str(), 0755);
    plain = MakeFile(root + "/plain/f1");
    plain2 = MakeFile(root + "/plain/f2");
    onvol = MakeFile(vol.mount_point() + "/f1");
    onvol2 = MakeFile(vol.mount_point() + "/f2");
    // On the plain side the signature takes 180 bytes, the status record 336 and the metadata the
    // first 320 bytes of rec. On the volume only the signature is set here; BM_GetStatusRecord
    // reads a status record there that this set-up never writes.
    const std::string sig(180, 's'), rec(336, 'r');
    ::setxattr(plain.c_str(), "user.cbvsig", sig.data(), sig.size(), 0);
    ::setxattr(plain.c_str(), "user.wirrostat", rec.data(), rec.size(), 0);
    ::setxattr(plain.c_str(), "user.metadata2", rec.data(), 320, 0);
    ::setxattr(onvol.c_str(), ".cbvsig", sig.data(), sig.size(), 0);
  }
  // The volume is stopped before the tree is deleted, so that remove_all does not work through a
  // live mount. An empty root means no folder was made, and the error_code overload keeps a failed
  // delete from throwing out of the destructor.
  ~Setup() {
    vol.Stop();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  static std::string MakeFile(const std::string& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)::write(fd, "data", 4);
      ::close(fd);
    }
    return p;
  }
};

// Built on the first call, inside the first benchmark that runs, and destroyed after main returns,
// which is when the volume stops.
Setup& S() {
  static Setup s;
  return s;
}

bool Ready(benchmark::State& state) {
  if (!S().error.empty()) {
    state.SkipWithError(S().error.c_str());
    return false;
  }
  return true;
}

// Argument 0 picks the plain file, 1 the one on the volume. The reference stays valid because S()
// lives until exit.
const std::string& FileFor(benchmark::State& state) { return state.range(0) ? S().onvol : S().plain; }

void BM_GetStatusRecord(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& f = FileFor(state);
  const char* name = state.range(0) ? "yolvar.wirrostat" : "user.wirrostat";
  char buf[512];
  for (auto _ : state) {
    // Two calls per iteration: a null buffer asks for the size, then the value is read with it. On
    // the plain file that is 336 bytes, which fits the 512 of buf.
    const ssize_t n = ::getxattr(f.c_str(), name, nullptr, 0);
    benchmark::DoNotOptimize(::getxattr(f.c_str(), name, buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_GetStatusRecord)->Arg(0)->Arg(1);

void BM_SetSignature(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& f = FileFor(state);
  const char* name = state.range(0) ? ".cbvsig" : "user.cbvsig";
  const std::string sig(180, 'x');
  // Flags of 0 create or replace, so repeated writes of the same name succeed.
  for (auto _ : state) benchmark::DoNotOptimize(::setxattr(f.c_str(), name, sig.data(), sig.size(), 0));
}
BENCHMARK(BM_SetSignature)->Arg(0)->Arg(1);

void BM_ListAttributes(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& f = FileFor(state);
  char buf[1024];
  // Names only, each ending in a NUL: the three set on the plain file take 12 + 15 + 15 = 42
  // bytes.
  for (auto _ : state) benchmark::DoNotOptimize(::listxattr(f.c_str(), buf, sizeof buf));
}
BENCHMARK(BM_ListAttributes)->Arg(0)->Arg(1);

void BM_CopyAllAttributes(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& src = FileFor(state);
  // Source and target lie on the same side, so no copy crosses between folder and volume. The
  // target is not reset between iterations.
  const std::string& dst = state.range(0) ? S().onvol2 : S().plain2;
  // The copy prints nothing per attribute unless one is empty or fails.
  for (auto _ : state) benchmark::DoNotOptimize(shared::CopyAllAttributes(src, dst));
}
BENCHMARK(BM_CopyAllAttributes)->Arg(0)->Arg(1);

void BM_TimesRoundTrip(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& src = FileFor(state);
  const std::string& dst = state.range(0) ? S().onvol2 : S().plain2;
  for (auto _ : state) {
    shared::FileTimeStampsT ts;
    benchmark::DoNotOptimize(shared::GetFileTimeStamps(src, &ts));
    benchmark::DoNotOptimize(shared::SetFileTimeStamps(dst, &ts));
  }
}
BENCHMARK(BM_TimesRoundTrip)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // The debug line of every time-stamp write is not part of what is measured.
  qlog::SetLevelSource([](std::string& level, std::function<void(const std::string&)>) {
    level = "error";
    return errs::error();
  });
  qlog::SetLogLevel("error");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
