// Small helpers the benchmarks share: the machine's load beside each figure,
// folder syncs and little-endian fields of the baselines written by hand.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchmachine {

// The one-minute load average.
inline double LoadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// CPU time (user and system, all threads) a process has used so far, in
// seconds; 0 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The fields after the command name, which ends at the last ')': utime
  // and stime are the 12th and 13th of them.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How the emulated volumes were mounted, for the results' header line.
inline std::string VolumeCacheNote() {
  const char* c = std::getenv("TRELMVOL_CACHE_SECONDS");
  if (c == nullptr || *c == '\0') return "volumes: no name or attribute cache (the emulator's default)";
  return std::string("volumes: names and attributes cached ") + c + " s (TRELMVOL_CACHE_SECONDS)";
}

// fsync of the folder that holds `path`.
inline bool SyncFolderOf(const std::string& path) {
  const int fd = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes back what the file system holding `path` has in memory, so that a
// timed run of a few seconds does not share the machine with the writeback
// of gigabytes written just before it (by its set-up or by the run before),
// by chance more on one side than on the other.
inline void SyncFileSystemOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) std::perror(("syncfs " + path).c_str());
  if (fd >= 0) ::close(fd);
}

// `v` as `n` little-endian bytes appended to `out`.
inline void PutLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace benchmachine
