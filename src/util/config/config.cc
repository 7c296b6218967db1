/*
 * Reads the JSON configuration, replaces it on disk, and carries out the action that encrypts the
 * database password in it. That action runs parse, key loading, encryption, save and permissions
 * in this order, stopping at the first failure, so the file stays as it was until the new content
 * is complete. Parsing logs its own failures, the saving helpers only return theirs, and the
 * action prints them. The system calls are used directly because the save depends on exact open
 * flags, modes and syncs.
 */
#include "util/config/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "foundation/stdlog.h"
#include "platform/syserr.h"
#include "util/config/cipher.h"

namespace quarnutil {
namespace {

using platform::PathError;

// The largest configuration file read: far above any real one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  // The umask call can't report the mask without setting it, and the mask is shared by all
  // threads, so the kernel's status text is tried first. The number is octal: "Umask:" is 6
  // characters long, strtoul skips the tab after it, and "0022" gives 022.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  const mode_t m = ::umask(022);  // no /proc: read it by setting it back at once
  ::umask(m);
  return m;
}

std::string Directory(const std::string& path) {
  // "a.json" gives ".", "/a.json" gives "/" and "/etc/a.json" gives "/etc". The root case is
  // separate because cutting at position 0 would leave an empty path.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

errs::error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A write may take only part of the data, so the view shrinks by what was accepted until
    // nothing is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// The length of the first JSON value of `data` (leading blanks included), as
// Go's json.Decoder reads one value and leaves what follows; the whole text
// when the value does not end.
size_t FirstValueLength(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  // Blank input and values other than objects and arrays are passed on whole, which leaves the
  // verdict to the decoder.
  if (i == data.size() || (data[i] != '{' && data[i] != '[')) return data.size();
  // Both bracket kinds share one counter, since mismatched pairs are for the decoder to reject. In
  // {"a":"}"} x the brace at index 6 lies in a string and is not counted; the one at index 8
  // brings the depth to 0, so the length is 9.
  int depth = 0;
  bool in_string = false;
  for (; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return data.size();
}

}  // namespace

std::pair<bool, errs::error> exists(const std::string& path) {
  struct stat st {};
  // The call follows symbolic links, so a link whose target is gone counts as not existing.
  if (::stat(path.c_str(), &st) == 0) return {true, nullptr};
  if (errno == ENOENT) return {false, nullptr};
  return {true, PathError("stat", path, errno)};
}

std::pair<Config, errs::error> ParseQuarnUtilsConfigFile(const std::string& path) {
  Config config;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    errs::error err = PathError("open", path, errno);
    stdlog::PrintValues("Can't open config file: ", err);
    return {config, err};
  }
  std::string data;
  errs::error err;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // The check comes before the append, so the text held never exceeds 1048576 bytes; a file of
    // exactly that size is accepted.
    if (data.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      err = errs::New("read " + path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes");
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Decoding is tried only after a complete read, so a cut-off text is never taken for the
  // configuration.
  if (!err) err = gojson::Unmarshal(std::string_view(data).substr(0, FirstValueLength(data)), config);
  if (err) {
    stdlog::PrintValues("Can't decode config JSON: ", err);
    return {config, err};
  }
  return {config, nullptr};
}

errs::error SaveQuarnUtilsConfigFile(const Config& config, const std::string& path) {
  struct stat old {};
  bool had_old = true;
  // The old file's mode is taken before anything is written, and a path that can't be examined
  // ends the save here.
  if (::stat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    had_old = false;
  }
  std::string text;
  if (errs::error err = gojson::Marshal(config, text)) return err;
  text.push_back('\n');

  // A new file beside the old one, readable by its owner only until it is
  // complete.
  std::string tmp;
  int fd = -1;
  // Six random bytes make a 12-digit hex suffix, and a name already taken just leads to another
  // draw. The file must lie in the target's own folder, because rename works only within one file
  // system.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char r[6];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return errs::New("read random source failed");
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    tmp = path + suffix + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (fd < 0) return PathError("open", tmp, EEXIST);
  // The mask 07777 drops the file-type bits. Without an old file, a creation mask of 022 gives
  // 0644.
  const mode_t mode = had_old ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
  errs::error err = WriteAll(fd, tmp, text);
  // The order matters: the mode is widened only once all bytes are written, and the data is synced
  // before the rename, as a crash could otherwise leave the final name on an incomplete file.
  if (!err && ::fchmod(fd, mode) != 0) err = PathError("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Failures here are not reported, because the new file is already in place under its final name.
  const int dfd = ::open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename is durable once the folder is
    ::close(dfd);
  }
  return nullptr;
}

errs::error SetPermission(const std::string& path) {
  if (::chmod(path.c_str(), 0640) != 0) return PathError("chmod", path, errno);
  // The saved file is a new one owned by the effective user; this hands it to the real user and
  // group, which differ in a set-user-ID run.
  if (::chown(path.c_str(), ::getuid(), ::getgid()) != 0) return PathError("chown", path, errno);
  return nullptr;
}

int EncryptConfigurationFile(const std::string& path) {
  auto [config, err] = ParseQuarnUtilsConfigFile(path);
  if (err) {
    std::fprintf(stderr, "%s %s\n", "Failed to parse the configuration file.", err.Error().c_str());
    return 1;
  }
  // The key is loaded, and created if missing, only after the configuration has parsed, so an
  // unreadable configuration doesn't leave a new key file behind.
  auto [key, kerr] = LoadKey(true);
  std::pair<std::string, errs::error> enc;
  if (kerr) {
    enc.second = kerr;
  } else {
    enc = EncryptWithKey(key, config.Database.Password);
  }
  if (enc.second) {
    std::fprintf(stderr, "%s %s\n", "Failed to encrypt credentials in the configuration file.",
                 enc.second.Error().c_str());
    return 1;
  }
  // This changes only the copy in memory; the file still holds the old value until the save
  // succeeds.
  config.Database.Password = enc.first;
  if (errs::error serr = SaveQuarnUtilsConfigFile(config, path)) {
    std::fprintf(stderr, "%s %s\n", "Failed to save the configuration file.", serr.Error().c_str());
    return 1;
  }
  // By now the encrypted password is on disk, so a status of 1 from this step doesn't mean the
  // file is unchanged.
  if (errs::error perr = SetPermission(path)) {
    std::fprintf(stderr, "%s %s\n", "Failed to set permission to the configuration file.", perr.Error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quarnutil
