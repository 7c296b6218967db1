// Mount-table lookups, tier markers and the server name.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "storage/vfs/lines.h"
#include "storage/vfs/vfs.h"

namespace vfs {
namespace {

using detail::Fields;
using detail::SplitBlank;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::string_view kTrelmType = "trelmvol";

// A text made only of slashes becomes empty.
std::string_view DropTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

errs::error MtabOpenError(const errs::error& err) {
  return errs::New(gofmt::Sprintf("Failed to open /etc/mtab file with error %s", err));
}

errs::error NotTrelmVolume(std::string_view name) {
  return errs::New(gofmt::Sprintf("\"%s\" is not a valid Trelm volume", name));
}

// The answer of the first mount-table line for which `match` gives one;
// none: "<shown> is not a valid Trelm volume".
std::pair<std::string, errs::error> FirstInMountTable(
    std::string_view shown, const std::function<std::optional<std::string>(std::string_view)>& match) {
  auto [f, err] = detail::OpenRead(platform::Path(platform::kMountTable));
  if (err) return {"", MtabOpenError(err)};
  // Takes over the handle, so the file is closed on every return below, while ForEachLine goes on
  // using the raw pointer.
  File file(f);
  std::optional<std::string> found;
  detail::ForEachLine(f, [&](std::string_view line) {
    // The answer is an owned string because the line's buffer is reused for the next line and
    // freed when the reading ends.
    found = match(line);
    return !found.has_value();
  });
  if (!found) return {"", NotTrelmVolume(shown)};
  return {*found, nullptr};
}

}  // namespace

// Accepts a volume name with a path in front: " /host/vol1/ " is trimmed to "/host/vol1" and then
// cut after the last slash to "vol1". The comparison with the table's first field ignores ASCII
// case, and the first matching line wins.
std::pair<std::string, errs::error> GetMountPathFromVolumeName(std::string_view volume) {
  std::string_view name = DropTrailingSlashes(detail::TrimSpace(volume));
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return FirstInMountTable(name, [name](std::string_view line) -> std::optional<std::string> {
    const auto fields = Fields(line);
    // The size test must come first, since it guards the indexing after it.
    if (fields.size() < 4 || fields[2] != kTrelmType || !detail::EqualFold(fields[0], name)) return std::nullopt;
    return std::string(fields[1]);
  });
}

// The reverse lookup: compares the second field, the mount point, exactly and with case, and
// returns the first field as the table spells it. The file system type is not looked at.
std::pair<std::string, errs::error> GetBareVolumeFromMountPath(std::string_view mountPath) {
  const std::string_view path = DropTrailingSlashes(detail::TrimSpace(mountPath));
  return FirstInMountTable(path, [path](std::string_view line) -> std::optional<std::string> {
    const auto fields = SplitBlank(line);
    if (fields.size() < 2 || fields[1] != path) return std::nullopt;
    return std::string(fields[0]);
  });
}

// Adds to the map without clearing it. A volume listed twice ends up with its last mount point,
// where GetMountPathFromVolumeName gives the first. On failure the error is returned together with
// its text, and the map is unchanged.
std::pair<errs::error, std::string> InitVolumeMap(std::map<std::string, std::string>& volumes) {
  auto [f, err] = detail::OpenRead(platform::Path(platform::kMountTable));
  if (err) {
    errs::error e = MtabOpenError(err);
    return {e, e.Error()};
  }
  File file(f);
  detail::ForEachLine(f, [&](std::string_view line) {
    const auto fields = Fields(line);
    if (fields.size() >= 4 && fields[2] == kTrelmType) volumes[std::string(fields[0])] = std::string(fields[1]);
    return true;
  });
  return {nullptr, ""};
}

// Finds the mount point of `primary`, then searches that volume's marker file for a line such as
// "vol1 vol2", which gives "vol2" for "vol1". The mount lookup is lenient about case and
// surrounding blanks but the marker comparison is exact, so pass the name as the marker file
// spells it.
std::pair<std::string, errs::error> GetSecondaryName(std::string_view primary, bool isMirl) {
  auto [mount, merr] = GetMountPathFromVolumeName(primary);
  if (merr) return {"", merr};
  const std::string marker = mount + (isMirl ? "/._YOLVAR/.vol.mirl" : "/._YOLVAR/.vol.quarn");
  std::FILE* f = std::fopen(marker.c_str(), "re");
  if (f == nullptr) return {"", errs::New("Failed to open tier config file " + marker)};
  File file(f);
  std::string secondary;
  // Starts as the failure that applies when no line matches, an empty file included; only a
  // matching line clears it.
  errs::error result = errs::New("Cannot fetch secondary volume name");
  detail::ForEachLine(f, [&](std::string_view line) {
    const auto fields = SplitBlank(line);
    // A line without a blank, even an empty one, ends the search with this error.
    if (fields.size() < 2) {
      result = errs::New("Secondary name is missing in .vol.quarn file for volume");
      return false;
    }
    if (fields[0] != primary) return true;
    secondary = std::string(fields[1]);
    result = nullptr;
    return false;
  });
  if (result) return {"", result};
  return {secondary, nullptr};
}

// Returns the text after "=" on the first line that contains "server-name": "server-name=node1"
// gives "node1". The value ends at a second "=" and is not trimmed. The result is empty when the
// file cannot be read and also when no line fits, so callers cannot tell the two apart.
std::string GetServerName() {
  const qlog::LogFields log{qlog::kUplAgent, qlog::kOpListVol, nullptr};
  auto [f, err] = detail::OpenRead(platform::Path(platform::kTlvdConf));
  if (err) {
    log.Errorf("Failed to get server name, error = %s", err);
    return "";
  }
  File file(f);
  std::string name;
  errs::error rerr = detail::ForEachLine(f, [&](std::string_view line) {
    if (line.find("server-name") == std::string_view::npos) return true;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view rest = line.substr(eq + 1);
    if (const size_t next = rest.find('='); next != std::string_view::npos) rest = rest.substr(0, next);
    name = std::string(rest);
    return false;
  });
  if (rerr) {
    log.Errorf("Failed to get server name, error = %s", rerr);
    return "";
  }
  return name;
}

// Takes the value of the first element of a distinguished name: "CN=pool1,OU=x" gives "pool1".
// Without a comma the whole text is that element; without "=" in it the result is empty.
std::string GetCnFromDn(std::string_view dn) {
  std::string_view first = dn.substr(0, dn.find(','));
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return "";
  first = first.substr(eq + 1);
  return std::string(first.substr(0, first.find('=')));
}

}  // namespace vfs
