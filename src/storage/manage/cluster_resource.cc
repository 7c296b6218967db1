/*
 * Reads a cluster resource's scripts through an XML request, edits them line by line and writes
 * them back when a tier is created or removed. The two Update functions drive this: each takes the
 * resource's own mutex, fetches the scripts, lets the Modify functions build new texts, and calls
 * SetResourceScript only if each edit found its lines. The Modify functions work on text alone and
 * leave their output empty on error. The mutex spans the whole read, edit and write, so two
 * updates of one resource in this process cannot overwrite each other's result.
 */
#include "storage/manage/cluster_resource.h"

#include <map>
#include <memory>
#include <mutex>

#include "foundation/qlog.h"
#include "storage/manage/manage.h"
#include "storage/manage/internal.h"
#include "storage/manage/replies.h"
#include "storage/xml/goxml.h"

namespace manage {
namespace {

constexpr std::string_view kOp = qlog::kOpListVol;
constexpr std::string_view kShadowMark = " # Quarn Paired shadow";

// The fields are built once, on the first call, and shared by the later ones.
const qlog::LogFields& Log() {
  static const qlog::LogFields log = detail::LogFor(kOp);
  return log;
}

// One mutex per resource name, alive while some update holds it.
class ResourceLocks {
 public:
  // The caller must keep the returned pointer for as long as it holds the mutex. If the last
  // pointer went away earlier, the entry would expire and the next caller would get a different
  // mutex for the same resource.
  std::shared_ptr<std::mutex> For(std::string_view resource) {
    std::lock_guard<std::mutex> lock(mu_);
    // Entries whose mutex nobody holds any more are dropped on each call, so the map does not grow
    // with the number of names ever seen.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    std::weak_ptr<std::mutex>& slot = locks_[std::string(resource)];
    // Gives the mutex that a running update still keeps alive, or null for a slot just created.
    // Both this test and the store below happen under mu_, so two callers cannot each create one.
    std::shared_ptr<std::mutex> m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    return m;
  }

 private:
  std::mutex mu_;  // guards locks_
  // Weak pointers, so that the map itself does not keep a mutex alive.
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// Never destroyed, so an update still running while the process exits does not lose its mutex map.
ResourceLocks& Locks() {
  static ResourceLocks* locks = new ResourceLocks;
  return *locks;
}

// Calls `fn` for each line of `script` (without its line end) and builds the
// result from what it returns, each line followed by one line feed. A
// carriage return directly before a line feed goes with it; a last line
// without a line feed still counts.
template <class Fn>
std::string EditLines(std::string_view script, Fn fn) {
  std::string out;
  // Room for one line that gains the mark, plus 2 for its leading "#" and a line feed the last
  // line may lack.
  out.reserve(script.size() + kShadowMark.size() + 2);
  while (!script.empty()) {
    const size_t nl = script.find('\n');
    // Without a line feed nl is npos and substr takes the whole rest.
    std::string_view line = script.substr(0, nl);
    // "a\r\nb" thus comes out as "a\nb\n". A carriage return on a last line without a line feed is
    // kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line, out);
    out.push_back('\n');
    // An empty script gives an empty result without one call of `fn`, so callers that search for a
    // line report it as not found.
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
  }
  return out;
}

// A line shorter than the pattern gives a shorter piece and so does not match.
bool BeginsWith(std::string_view line, std::string_view pattern) { return line.substr(0, pattern.size()) == pattern; }

std::string MountPattern(std::string_view volume) {
  // The closing "=" ends the volume name, so the pattern for "vol1" does not match a mount of
  // "vol10".
  return "exit_on_error wirrocon mount " + std::string(volume) + "=";
}

}  // namespace

errs::error GetResourceScript(std::string_view resource, ResourceScriptsT* scripts) {
  *scripts = ResourceScriptsT{};
  // The name is escaped because a "&" or "<" in it would otherwise break the request.
  const std::string request =
      "<haldoRequest><clusterConfig><getResourceInfo><typeOfInfo><scriptInfo/><monitorInfo/><policyInfo/>"
      "<preferredNodeInfo/><protocolInfo/></typeOfInfo><name>" +
      goxml::EscapeText(resource) + "</name></getResourceInfo></clusterConfig></haldoRequest>";
  std::string reply;
  if (errs::error err = DoVFSRequest(kOp, request, &reply)) {
    Log().Debugf("Failed to get resource script for resource: %s, err: %s", resource, err);
    return err;
  }
  getResourceInfoReplyT r;
  if (errs::error err = DecodeGetResourceInfoReply(reply, r)) {
    Log().Errorf("Error unmarshalling for resource load script, err: %s, data: %s", err, reply);
    return err;
  }
  scripts->Load = std::move(r.LoadScript.Value);
  scripts->Unload = std::move(r.UnloadScript.Value);
  scripts->Monitor = std::move(r.MonitorScript.Value);
  // The flags tell a script missing from the reply from one that is present but empty; the texts
  // alone would look the same. UpdateClusterScriptForRemoveTier relies on this before it writes.
  scripts->HasLoad = r.LoadScript.Present;
  scripts->HasUnload = r.UnloadScript.Present;
  scripts->HasMonitor = r.MonitorScript.Present;
  return nullptr;
}

errs::error SetResourceScript(std::string_view resource, std::string_view load, std::string_view unload,
                              std::string_view monitor) {
  const struct {
    std::string_view script;
    const char* format;
  } checks[] = {
      {load, "Could not update load script as it's size is bigger than allowed, resource: %s, length: %d"},
      {unload, "Could not update unload script as it's size is bigger than allowed, resource: %s, length: %d"},
      {monitor, "Could not update monitor script as it's size is bigger than allowed, resource: %s, length: %d"},
  };
  // All sizes are checked before a request is built, so one script over the limit means nothing is
  // sent. A script of exactly kMaxResourceScriptBytes passes.
  for (const auto& c : checks) {
    if (c.script.size() > kMaxResourceScriptBytes) {
      Log().Errorf(c.format, resource, c.script.size());
      return errs::New("Error updating cluster script");
    }
  }
  std::string request = "<haldoRequest><clusterConfig><setResourceInfo><name>" + goxml::EscapeText(resource) +
                        "</name><scriptInfo><loadScript><script>";
  request.append(load).append("</script></loadScript><monitorScript><script>");
  request.append(monitor).append("</script></monitorScript></scriptInfo></setResourceInfo></clusterConfig></haldoRequest>");
  std::string reply;
  if (errs::error err = DoVFSRequest(kOp, request, &reply)) {
    Log().Debugf("Failed to update resource script for resource: %s, err: %s", resource, err);
    return err;
  }
  setResourceInfoReplyT r;
  if (errs::error err = DecodeSetResourceInfoReply(reply, r)) {
    Log().Errorf("Error unmarshalling for resource load script, err: %s, data: %s", err, reply);
    return err;
  }
  // A reply that arrives and decodes can still carry a refusal. The result is compared as text, so
  // anything but "0", even an empty value, counts as a failure.
  if (r.Result.Value != "0") {
    Log().Errorf("%s", gofmt::Sprintf("Error occurred updating cluster resource(%s) script, haldo-error: %s: %s",
                                      resource, r.Result.Value, r.Result.Description));
    return errs::New("Error updating cluster resource script");
  }
  return nullptr;
}

// Turns the secondary's mount line into a comment and keeps the primary's. For "vol2",
// "exit_on_error wirrocon mount vol2=/b" becomes "#exit_on_error wirrocon mount vol2=/b # Quarn
// Paired shadow".
errs::error ModifyLoadScriptForCreateTier(std::string_view load, std::string_view primary,
                                          std::string_view secondary, std::string* out) {
  out->clear();
  const std::string p = MountPattern(primary);
  const std::string s = MountPattern(secondary);
  bool found_primary = false, found_secondary = false;
  std::string result = EditLines(load, [&](std::string_view line, std::string& o) {
    // Tested first, so if both volumes have the same name the secondary is never found and the
    // edit fails.
    if (BeginsWith(line, p)) {
      found_primary = true;
      o.append(line);
    } else if (BeginsWith(line, s)) {
      // A line already commented out starts with "#" and does not match, so a second run on the
      // edited script ends with the secondary not found.
      found_secondary = true;
      o.append("#").append(line).append(kShadowMark);
    } else {
      o.append(line);
    }
  });
  if (!found_primary) return errs::New("Primary volume not found in cluster load script");
  if (!found_secondary) return errs::New("Secondary volume not found in cluster load script");
  *out = std::move(result);
  return nullptr;
}

errs::error ModifyMonitorScriptForCreateTier(std::string_view monitor, std::string_view secondary,
                                             std::string* out) {
  out->clear();
  const std::string m = "exit_on_error wirrocon volume " + std::string(secondary);
  bool found = false;
  std::string result = EditLines(monitor, [&](std::string_view line, std::string& o) {
    // Compares the whole line, since no "=" follows the name here: a prefix test for "vol2" would
    // also hit "vol20". A trailing space is enough to prevent a match.
    if (line == m) {
      found = true;
      o.append("#");
    }
    o.append(line);
  });
  if (!found) return errs::New("Secondary volume not found in cluster monitor script");
  *out = std::move(result);
  return nullptr;
}

errs::error ModifyLoadScriptForRemoveTier(std::string_view load, std::string_view primary,
                                          std::string_view secondary, std::string* out) {
  out->clear();
  const std::string p = MountPattern(primary);
  bool found = false;
  std::string result = EditLines(load, [&](std::string_view line, std::string& o) {
    // Once set, `found` stays true and later lines are not compared.
    found = found || BeginsWith(line, p);
    o.append(line);
  });
  if (!found) return errs::New("Primary volume not found in cluster load script");
  *out = std::move(result);
  return nullptr;
}

errs::error UpdateClusterScriptForCreateTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary) {
  // Declared before the lock so that it is destroyed after it; the mutex must still exist when the
  // lock lets go.
  const std::shared_ptr<std::mutex> m = Locks().For(resource);
  std::lock_guard<std::mutex> lock(*m);
  ResourceScriptsT scripts;
  if (errs::error err = GetResourceScript(resource, &scripts)) return err;
  std::string load, monitor;
  // Both new texts are made before anything is written, so a line missing from either script
  // leaves the cluster resource as it was.
  if (errs::error err = ModifyLoadScriptForCreateTier(scripts.Load, primary, secondary, &load)) return err;
  if (errs::error err = ModifyMonitorScriptForCreateTier(scripts.Monitor, secondary, &monitor)) return err;
  if (errs::error err = SetResourceScript(resource, load, scripts.Unload, monitor)) return err;
  Log().Debugf("Successfully updated resource scrit for add tier, resource: %s, tier: %s-%s", resource, primary,
               secondary);
  return nullptr;
}

errs::error UpdateClusterScriptForRemoveTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary) {
  const std::shared_ptr<std::mutex> m = Locks().For(resource);
  // The same mutex as for creating a tier, so the two kinds of update on one resource also wait
  // for each other.
  std::lock_guard<std::mutex> lock(*m);
  ResourceScriptsT scripts;
  if (errs::error err = GetResourceScript(resource, &scripts)) return err;
  std::string load;
  if (errs::error err = ModifyLoadScriptForRemoveTier(scripts.Load, primary, secondary, &load)) return err;
  if (!scripts.HasLoad || !scripts.HasMonitor) {
    // Writing back a script that was not in the reply would wipe it.
    Log().Errorf("Cluster resource %s: the reply holds no %s script, scripts not written", resource,
                 scripts.HasLoad ? "monitor" : "load");
    return errs::New("Error reading cluster resource script");
  }
  // The monitor script goes back exactly as it was read.
  if (errs::error err = SetResourceScript(resource, load, scripts.Unload, scripts.Monitor)) return err;
  Log().Debugf("Successfully updated resource scrit for remove tier, resource: %s, tier: %s-%s", resource, primary,
               secondary);
  return nullptr;
}

}  // namespace manage
