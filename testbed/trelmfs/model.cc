/*
 * Keeps the state that tests load as JSON and answers the management requests from it as XML text.
 * FromJson and ToJson convert the whole model, so a dump also shows what requests have changed.
 * Answer takes one request: it checks the prefix, parses the rest and picks a handler by file
 * kind; the handler looks objects up by name, changes the model in place and builds the reply from
 * the inside out. Failures are replies too, with an errno number as their result code. Nothing
 * here takes a lock, so calls that share a model must not overlap.
 */
#include "model.h"

#include <algorithm>

#include "event_ingest.h"
#include "volume_admin.h"
#include "xmldom.h"

namespace trelmfs {

using nlohmann::json;

// The result points into the vector, so it is good only until volumes are added or removed; look
// it up again for each request. Of two volumes with the same name the first one is found.
Volume* Model::FindVolume(const std::string& name) {
  for (Volume& v : volumes) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

Pool* Model::FindPool(const std::string& name) {
  for (Pool& p : pools) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Resource* Model::FindResource(const std::string& name) {
  if (!cluster) return nullptr;
  for (Resource& r : cluster->resources) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// ---- JSON -------------------------------------------------------------------

namespace {

// A missing or null key leaves dst at the default of its struct. A value of the wrong type makes
// the conversion throw, which FromJson catches and reports.
template <class T>
void Get(const json& j, const char* key, T& dst) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) dst = it->get<T>();
}

// Null and absent both mean that the resource has no such script, which is kept apart from an
// empty script: Script leaves the element out for the first and writes an empty one for the
// second.
void GetScript(const json& j, const char* key, std::optional<std::string>& dst) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    dst.reset();
  } else {
    dst = it->get<std::string>();
  }
}

json ScriptJson(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// Fills a local model and moves it into m as the last step, so a document that fails halfway, say
// at its third volume, leaves m as it was. Keys that are not read here are ignored without an
// error.
bool FromJson(const json& j, Model& m, std::string& err) {
  try {
    Model out;
    if (!j.is_object()) throw std::runtime_error("model is not an object");
    for (const json& p : j.value("pools", json::array())) {
      Pool pool;
      Get(p, "name", pool.name);
      Get(p, "state", pool.state);
      Get(p, "attributes", pool.attributes);
      out.pools.push_back(std::move(pool));
    }
    for (const json& jv : j.value("volumes", json::array())) {
      Volume v;
      Get(jv, "name", v.name);
      Get(jv, "pool", v.pool);
      Get(jv, "state", v.state);
      Get(jv, "mountPoint", v.mountPoint);
      Get(jv, "device", v.device);
      Get(jv, "volumeID", v.volumeID);
      Get(jv, "supported", v.supported);
      Get(jv, "enabled", v.enabled);
      Get(jv, "shredding", v.shredding);
      Get(jv, "files", v.files);
      Get(jv, "size", v.size);
      Get(jv, "freeSize", v.freeSize);
      Get(jv, "nextEpoch", v.nextEpoch);
      Get(jv, "active", v.active);
      Get(jv, "used", v.used);
      Get(jv, "interval", v.interval);
      Get(jv, "pings", v.pings);
      Get(jv, "eventJournal", v.eventJournal);
      Get(jv, "journalOffset", v.journalOffset);
      if (auto it = jv.find("events"); it != jv.end() && it->is_object()) {
        for (const auto& [epoch, list] : it->items()) {
          // Creates the entry before the loop, so an epoch with an empty event list is kept too.
          auto& dst = v.events[epoch];
          for (const json& je : list) {
            FileEvent e;
            Get(je, "name", e.name);
            Get(je, "newName", e.newName);
            Get(je, "action", e.action);
            Get(je, "directory", e.directory);
            Get(je, "realName", e.realName);
            Get(je, "id1", e.id1);
            Get(je, "id2", e.id2);
            Get(je, "id3", e.id3);
            dst.push_back(std::move(e));
          }
        }
      }
      out.volumes.push_back(std::move(v));
    }
    // A cluster that is absent or null differs from one with no resources: requests to the first
    // get code 2, "no cluster", while the second lists nothing and succeeds.
    if (auto it = j.find("cluster"); it != j.end() && !it->is_null()) {
      Cluster c;
      for (const json& jr : it->value("resources", json::array())) {
        Resource r;
        Get(jr, "name", r.name);
        Get(jr, "dn", r.dn);
        Get(jr, "pool", r.pool);
        Get(jr, "type", r.type);
        Get(jr, "ip", r.ip);
        Get(jr, "state", r.state);
        Get(jr, "location", r.location);
        Get(jr, "incarnation", r.incarnation);
        Get(jr, "revision", r.revision);
        Get(jr, "upSince", r.upSince);
        GetScript(jr, "loadScript", r.loadScript);
        GetScript(jr, "unloadScript", r.unloadScript);
        GetScript(jr, "monitorScript", r.monitorScript);
        c.resources.push_back(std::move(r));
      }
      out.cluster = std::move(c);
    }
    if (auto it = j.find("mounting"); it != j.end() && !it->is_null()) {
      Mounting mt;
      Get(*it, "mtab", mt.mtab);
      Get(*it, "mediaRoot", mt.mediaRoot);
      Get(*it, "backingRoot", mt.backingRoot);
      Get(*it, "trelmvol", mt.trelmvol);
      out.mounting = std::move(mt);
    }
    m = std::move(out);
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

// Writes the keys that FromJson reads, so the output can be loaded again; a new field has to go
// into both. An absent cluster, mounting or script becomes null, which FromJson takes as absent.
json ToJson(const Model& m) {
  json j = json::object();
  j["pools"] = json::array();
  for (const Pool& p : m.pools) {
    j["pools"].push_back({{"name", p.name}, {"state", p.state}, {"attributes", p.attributes}});
  }
  j["volumes"] = json::array();
  for (const Volume& v : m.volumes) {
    json ev = json::object();
    for (const auto& [epoch, list] : v.events) {
      json a = json::array();
      for (const FileEvent& e : list) {
        a.push_back({{"name", e.name}, {"newName", e.newName}, {"action", e.action}, {"directory", e.directory},
                     {"realName", e.realName}, {"id1", e.id1}, {"id2", e.id2}, {"id3", e.id3}});
      }
      ev[epoch] = a;
    }
    j["volumes"].push_back({{"name", v.name},         {"pool", v.pool},
                            {"state", v.state},       {"mountPoint", v.mountPoint},
                            {"device", v.device},     {"volumeID", v.volumeID},
                            {"supported", v.supported}, {"enabled", v.enabled},
                            {"shredding", v.shredding}, {"files", v.files},
                            {"size", v.size},         {"freeSize", v.freeSize},
                            {"nextEpoch", v.nextEpoch}, {"active", v.active},
                            {"used", v.used},         {"interval", v.interval},
                            {"pings", v.pings},       {"events", ev},
                            {"eventJournal", v.eventJournal}, {"journalOffset", v.journalOffset}});
  }
  if (m.cluster) {
    json rs = json::array();
    for (const Resource& r : m.cluster->resources) {
      rs.push_back({{"name", r.name},
                    {"dn", r.dn},
                    {"pool", r.pool},
                    {"type", r.type},
                    {"ip", r.ip},
                    {"state", r.state},
                    {"location", r.location},
                    {"incarnation", r.incarnation},
                    {"revision", r.revision},
                    {"upSince", r.upSince},
                    {"loadScript", ScriptJson(r.loadScript)},
                    {"unloadScript", ScriptJson(r.unloadScript)},
                    {"monitorScript", ScriptJson(r.monitorScript)}});
    }
    j["cluster"] = {{"resources", rs}};
  } else {
    j["cluster"] = nullptr;
  }
  if (m.mounting) {
    j["mounting"] = {{"mtab", m.mounting->mtab},
                     {"mediaRoot", m.mounting->mediaRoot},
                     {"backingRoot", m.mounting->backingRoot},
                     {"trelmvol", m.mounting->trelmvol}};
  } else {
    j["mounting"] = nullptr;
  }
  return j;
}

// ---- Replies ----------------------------------------------------------------

namespace {

// Result takes its code as text; these are the Linux errno values. kEinval answers requests that
// are malformed or not supported, kEnoent names and epochs that are not there.
constexpr const char* kEinval = "22";
constexpr const char* kEnoent = "2";

std::string Ok() { return Result("0", "success"); }

// Both arguments go in as they are: the body is already XML, and model values in it must have gone
// through Esc before. Wrap("server", Wrap("listPools", x)) gives the listPools element inside
// server.
std::string Wrap(const std::string& outer, const std::string& body) {
  return "<" + outer + ">" + body + "</" + outer + ">";
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Treats the list as a set that keeps its order: switching on a member that is there, or off one
// that is not, changes nothing.
void SetMember(std::vector<std::string>& list, const std::string& s, bool on) {
  auto it = std::find(list.begin(), list.end(), s);
  if (on && it == list.end()) list.push_back(s);
  if (!on && it != list.end()) list.erase(it);
}

// ---- file system: manage.cmd --------------------------------------------------

const char* const kAttributeNames[] = {"volumeEncrypted", "readonly",  "salvage",   "compression",
                                       "directoryQuota",  "userQuota", "flushFiles", "mfl",
                                       "snapshot",        "backup",    "shredding", "userTransaction",
                                       "migration",       "volumeADEnabled"};

bool KnownAttribute(const std::string& n) {
  for (const char* a : kAttributeNames) {
    if (n == a) return true;
  }
  return false;
}

std::string GetVolumeInfo(Model& m, const Element& req) {
  const Element* name = req.Child("volumeName");
  Volume* v = name ? m.FindVolume(name->text) : nullptr;
  if (v == nullptr) return Wrap("getVolumeInfo", Result(kEnoent, "volume not found"));
  std::string b = "<basicInfo><volumeName>" + Esc(v->name) + "</volumeName><mountPoint>" + Esc(v->mountPoint) +
                  "</mountPoint><device>" + Esc(v->device) + "</device><poolName>" + Esc(v->pool) +
                  "</poolName><volumeState>" + Esc(v->state) + "</volumeState></basicInfo>";
  std::string sup, en;
  for (const std::string& a : v->supported) sup += "<" + a + "/>";
  for (const std::string& a : v->enabled) {
    if (a == "shredding") {
      en += "<shredding count=\"" + std::to_string(v->shredding) + "\"/>";
    } else {
      en += "<" + a + " enabled=\"yes\"/>";
    }
  }
  return "<getVolumeInfo type=\"all\">" + b + "<attributeInfo><supportedAttributes>" + sup +
         "</supportedAttributes><enabledAttributes>" + en + "</enabledAttributes></attributeInfo>" + Ok() +
         "</getVolumeInfo>";
}

// Goes over the attributes twice, first to check and then to apply. A request that enables
// compression and also names an unknown attribute is refused in the first pass, with compression
// untouched.
std::string ModifyVolumeInfo(Model& m, const Element& req) {
  const Element* name = req.Child("volumeName");
  Volume* v = name ? m.FindVolume(name->text) : nullptr;
  if (v == nullptr) return Wrap("modifyVolumeInfo", Result(kEnoent, "volume not found"));
  const Element* list = req.Child("enabledAttributes");
  if (list == nullptr) return Wrap("modifyVolumeInfo", Result(kEinval, "enabledAttributes missing"));
  // Check everything before changing anything.
  for (const auto& a : list->children) {
    if (!KnownAttribute(a->name)) return Wrap("modifyVolumeInfo", Result(kEinval, "unknown attribute " + a->name));
    if (a->name == "shredding") {
      const std::string count = a->Attr("count");
      // At most 18 digits are let through; the largest such number, 999999999999999999, fits 64
      // bits, so std::stoull in the second pass cannot throw.
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 18) {
        return Wrap("modifyVolumeInfo", Result(kEinval, "bad shredding count"));
      }
    } else {
      const std::string en = a->Attr("enabled");
      if (en != "yes" && en != "no") return Wrap("modifyVolumeInfo", Result(kEinval, "bad enabled value"));
    }
  }
  for (const auto& a : list->children) {
    if (a->name == "shredding") {
      v->shredding = std::stoull(a->Attr("count", "0"));
      // The count also decides membership in enabled: 3 adds shredding, 0 takes it out, so the two
      // fields agree after the request.
      SetMember(v->enabled, "shredding", v->shredding > 0);
    } else {
      SetMember(v->enabled, a->name, a->Attr("enabled") == "yes");
    }
  }
  return Wrap("modifyVolumeInfo", Ok());
}

std::string ListPools(Model& m) {
  std::string body;
  for (const Pool& p : m.pools) {
    std::string attrs;
    for (const std::string& a : p.attributes) attrs += "<" + a + "/>";
    body += "<poolSimpleInfo><poolName>" + Esc(p.name) + "</poolName><poolState>" + Esc(p.state) +
            "</poolState><enabledAttributes>" + attrs + "</enabledAttributes></poolSimpleInfo>";
  }
  return Wrap("server", Wrap("listPools", body + Ok()));
}

std::string GetPoolInfo(Model& m, const Element& req) {
  const Element* name = req.Child("poolName");
  Pool* p = name ? m.FindPool(name->text) : nullptr;
  if (p == nullptr) return Wrap("pool", Wrap("getPoolInfo", Result(kEnoent, "pool not found")));
  std::string body = "<poolName>" + Esc(p->name) + "</poolName>";
  for (const Volume& v : m.volumes) {
    // Membership is found from the pool name stored in each volume, so a volume changes pools by
    // that one field.
    if (v.pool == p->name) body += "<volumeInfo><volumeName>" + Esc(v.name) + "</volumeName></volumeInfo>";
  }
  return Wrap("pool", Wrap("getPoolInfo", body + Ok()));
}

std::string AnswerManage(Model& m, const Element& root) {
  if (root.name != "trelmRequest") return Result(kEinval, "expected trelmRequest");
  // The first command that matches is answered and others in the same request are ignored. A
  // volume element with none of these four falls through to the server and pool checks and, if
  // they find nothing, to the unsupported reply.
  if (const Element* vol = root.Child("volume")) {
    if (const Element* r = vol->Child("getVolumeInfo")) return Wrap("volume", GetVolumeInfo(m, *r));
    if (const Element* r = vol->Child("modifyVolumeInfo")) return Wrap("volume", ModifyVolumeInfo(m, *r));
    if (const Element* r = vol->Child("addVolume")) return Wrap("volume", AddVolumeAnswer(m, *r));
    if (const Element* r = vol->Child("removeVolume")) return Wrap("volume", RemoveVolumeAnswer(m, *r));
  }
  if (root.Path("server/listPools") != nullptr) return ListPools(m);
  if (const Element* r = root.Path("pool/getPoolInfo")) return GetPoolInfo(m, *r);
  return Result(kEinval, "unsupported request");
}

// ---- cluster service ------------------------------------------------------------

std::string Script(const char* element, const std::optional<std::string>& s) {
  if (!s) return "";
  // Scripts are kept as raw markup content, so they go out without Esc; one loaded from JSON must
  // therefore already be escaped where XML needs it.
  return std::string("<") + element + "><script>" + *s + "</script></" + element + ">";
}

// Needs m.cluster to be set, which Answer checks before the call; the listing dereferences it
// without a test of its own.
std::string AnswerClusterConfig(Model& m, const Element& root) {
  if (root.name != "haldoRequest") return Result(kEinval, "expected haldoRequest");
  const Element* cc = root.Child("clusterConfig");
  if (cc == nullptr) return Result(kEinval, "expected clusterConfig");
  if (cc->Child("listClusterResources") != nullptr) {
    std::string body;
    for (const Resource& r : m.cluster->resources) {
      body += "<resourceInfo><name>" + Esc(r.name) + "</name><resourceType>" + Esc(r.type) +
              "</resourceType><ipAddress>" + Esc(r.ip) + "</ipAddress><distinguishedName>" + Esc(r.dn) +
              "</distinguishedName><poolName>" + Esc(r.pool) + "</poolName></resourceInfo>";
    }
    return Wrap("clusterConfig", Wrap("listClusterResources", body + Ok()));
  }
  if (const Element* g = cc->Child("getResourceInfo")) {
    const Element* name = g->Child("name");
    Resource* r = name ? m.FindResource(name->text) : nullptr;
    if (r == nullptr) return Wrap("clusterConfig", Wrap("getResourceInfo", Result(kEnoent, "resource not found")));
    const std::string scripts = Script("loadScript", r->loadScript) + Script("unloadScript", r->unloadScript) +
                                Script("monitorScript", r->monitorScript);
    return Wrap("clusterConfig", Wrap("getResourceInfo", "<name>" + Esc(r->name) + "</name>" +
                                                             Wrap("scriptInfo", scripts) + Ok()));
  }
  if (const Element* s = cc->Child("setResourceInfo")) {
    const Element* name = s->Child("name");
    Resource* r = name ? m.FindResource(name->text) : nullptr;
    if (r == nullptr) return Wrap("clusterConfig", Wrap("setResourceInfo", Result(kEnoent, "resource not found")));
    const Element* info = s->Child("scriptInfo");
    if (info == nullptr) return Wrap("clusterConfig", Wrap("setResourceInfo", Result(kEinval, "scriptInfo missing")));
    // Scripts are stored as the raw content the client wrote.
    if (const Element* e = info->Path("loadScript/script")) r->loadScript = e->raw;
    if (const Element* e = info->Path("unloadScript/script")) r->unloadScript = e->raw;
    if (const Element* e = info->Path("monitorScript/script")) r->monitorScript = e->raw;
    return Wrap("clusterConfig", Wrap("setResourceInfo", Ok()));
  }
  return Result(kEinval, "unsupported request");
}

std::string AnswerClusterManage(Model& m, const Element& root) {
  if (root.name != "haldoRequest") return Result(kEinval, "expected haldoRequest");
  if (root.Path("clusterManage/listClusterResources") == nullptr) return Result(kEinval, "unsupported request");
  std::string body;
  for (const Resource& r : m.cluster->resources) {
    body += "<resourceInfo><name>" + Esc(r.name) + "</name><resourceType>" + Esc(r.type) + "</resourceType><state>" +
            Esc(r.state) + "</state><location>" + Esc(r.location) + "</location><incarnation>" +
            Esc(r.incarnation) + "</incarnation><revision>" + Esc(r.revision) + "</revision><upSince>" +
            Esc(r.upSince) + "</upSince></resourceInfo>";
  }
  return Wrap("clusterManage", Wrap("listClusterResources", body + Ok()));
}

// ---- event file list ------------------------------------------------------------

std::string EpochValue(const char* element, const std::string& e) {
  // Esc is needed because the epoch may be text taken from the request. EpochValue("newEpoch",
  // "7") gives a newEpoch element with value="7".
  return std::string("<") + element + " value=\"" + Esc(e) + "\"/>";
}

std::string AnswerFileEvents(Volume& v, const Element& root) {
  // Comes before the epoch lists are touched, so it works with the epochs as they stood when the
  // request arrived.
  IngestJournal(v);
  if (root.name != "trelmRequest") return Result(kEinval, "expected trelmRequest");
  const Element* list = root.Child("fileEventList");
  if (list == nullptr || list->children.empty()) return Result(kEinval, "expected fileEventList");
  // The first child alone is the command, and later siblings are ignored. Its name also wraps the
  // reply, on success and on failure, so the client finds the result under the element it sent.
  const Element& req = *list->children.front();
  const std::string& kind = req.name;
  const std::string epoch = req.Attr("epochNumber");
  auto reply = [&](const std::string& body) { return Wrap("fileEventList", Wrap(kind, body)); };
  auto is_active = [&](const std::string& e) { return Contains(v.active, e); };

  if (kind == "startEventEpoch") {
    // With nextEpoch at 5 the new epoch is "5" and the counter goes on to 6. No request here
    // lowers the counter, so a number is not handed out again after its epoch is removed.
    const std::string e = std::to_string(v.nextEpoch++);
    v.active.push_back(e);
    return reply(EpochValue("newEpoch", e) + Ok());
  }
  if (kind == "stopEventEpoch") {
    if (!is_active(epoch)) return reply(Result(kEnoent, "epoch not active"));
    // Stopping moves the epoch from active to used and keeps its events, which listFileEvents can
    // still read until removeEventEpoch. Stopping it a second time gets code 2, because it is no
    // longer active.
    SetMember(v.active, epoch, false);
    v.used.push_back(epoch);
    return reply(EpochValue("epoch", epoch) + Ok());
  }
  if (kind == "changeEventEpoch") {
    if (!is_active(epoch)) return reply(Result(kEnoent, "epoch not active"));
    // Stop and start in one step: with 5 active and nextEpoch at 6, 5 goes to used, 6 becomes
    // active and the reply names both, so the client needs no second request.
    SetMember(v.active, epoch, false);
    v.used.push_back(epoch);
    const std::string e = std::to_string(v.nextEpoch++);
    v.active.push_back(e);
    return reply(EpochValue("epoch", epoch) + EpochValue("newEpoch", e) + Ok());
  }
  if (kind == "removeEventEpoch") {
    if (!is_active(epoch) && !Contains(v.used, epoch)) return reply(Result(kEnoent, "no such epoch"));
    SetMember(v.active, epoch, false);
    SetMember(v.used, epoch, false);
    v.events.erase(epoch);
    return reply(EpochValue("epoch", epoch) + Ok());
  }
  if (kind == "pingEpoch") {
    // Tests for the attribute and not for an empty value: without the attribute the ping counts
    // for each active epoch, with it for the named one, which must be active.
    if (req.HasAttr("epochNumber")) {
      if (!is_active(epoch)) return reply(Result(kEnoent, "epoch not active"));
      ++v.pings[epoch];
    } else {
      if (v.active.empty()) return reply(Result(kEnoent, "no active epoch"));
      for (const std::string& e : v.active) ++v.pings[e];
    }
    return reply(Ok());
  }
  if (kind == "getInactiveEpochInterval") {
    return reply(EpochValue("interval", std::to_string(v.interval)) + Ok());
  }
  if (kind == "setInactiveEpochInterval") {
    try {
      // std::stoll throws for text without a number and for one out of range; the assignment is
      // then not reached and the old interval stays.
      v.interval = std::stoll(req.Attr("value"));
    } catch (const std::exception&) {
      return reply(Result(kEinval, "bad interval"));
    }
    return reply(Ok());
  }
  if (kind == "listEpochs") {
    std::string a, u;
    for (const std::string& e : v.active) a += EpochValue("epoch", e);
    for (const std::string& e : v.used) u += EpochValue("epoch", e);
    return reply(Wrap("activeEpochs", a) + Wrap("usedEpochs", u) + Ok());
  }
  if (kind == "listFileEvents") {
    if (!is_active(epoch) && !Contains(v.used, epoch)) return reply(Result(kEnoent, "no such epoch"));
    std::string body;
    // The check above keeps unknown epochs from being added here by operator[]. A known epoch with
    // no events yet gives a reply with no files and code 0.
    for (const FileEvent& e : v.events[epoch]) body += FileElement(e, true);
    return reply(body + Ok());
  }
  if (kind == "listAllFiles") return reply(ListAllFilesBody(v) + Ok());
  return reply(Result(kEinval, "unsupported request"));
}

}  // namespace

std::string Answer(Model& m, FileKind kind, const std::string& volume, const std::string& request) {
  // Requests to event files come without the virtualIO prefix and the other kinds with it. Either
  // mismatch is refused before parsing, under the outer element that fits the file kind.
  const bool wants_prefix = kind != FileKind::kFileEvents;
  const char* outer = (kind == FileKind::kClusterConfig || kind == FileKind::kClusterManage) ? "haldoReply"
                                                                                             : "trelmReply";
  std::string_view body = request;
  if (wants_prefix) {
    if (body.substr(0, kVirtualIOPrefix.size()) != kVirtualIOPrefix) {
      return Wrap(outer, Result(kEinval, "request without the virtualIO prefix"));
    }
    body.remove_prefix(kVirtualIOPrefix.size());
  } else if (body.rfind("<virtualIO>", 0) == 0) {
    return Wrap(outer, Result(kEinval, "unexpected virtualIO prefix"));
  }
  std::string err;
  std::unique_ptr<Element> root = ParseXml(body, err);
  if (!root) return Wrap(outer, Result(kEinval, "malformed request: " + err));
  switch (kind) {
    case FileKind::kManage:
      return Wrap(outer, AnswerManage(m, *root));
    case FileKind::kClusterConfig:
      // Comes after parsing, so a malformed request gets code 22 even when there is no cluster.
      if (!m.cluster) return Wrap(outer, Result(kEnoent, "no cluster"));
      return Wrap(outer, AnswerClusterConfig(m, *root));
    case FileKind::kClusterManage:
      if (!m.cluster) return Wrap(outer, Result(kEnoent, "no cluster"));
      return Wrap(outer, AnswerClusterManage(m, *root));
    case FileKind::kFileEvents: {
      Volume* v = m.FindVolume(volume);
      if (v == nullptr) return Wrap(outer, Result(kEnoent, "volume not found"));
      return Wrap(outer, AnswerFileEvents(*v, *root));
    }
    // This kind takes no requests, so it leaves the switch for the refusal below. A request to it
    // must still pass the prefix and parse checks first to get that message.
    case FileKind::kVolumeInfo:
      break;
  }
  return Wrap(outer, Result(kEinval, "not a request file"));
}

// Has no result element and no request behind it. The two sizes carry a unit and the file count
// does not: size 4096 and freeSize 1024 become "4096 bytes" in size and "1024 bytes" in
// notInUseSize.
std::string VolumeInfoXml(const Volume& v) {
  return "<volumeInfoReply><volumeInfo><volumeID>" + Esc(v.volumeID) + "</volumeID><volumeName>" + Esc(v.name) +
         "</volumeName><poolName>" + Esc(v.pool) + "</poolName><files>" + std::to_string(v.files) +
         "</files><size>" + std::to_string(v.size) + " bytes</size><notInUseSize>" + std::to_string(v.freeSize) +
         " bytes</notInUseSize></volumeInfo></volumeInfoReply>";
}

}  // namespace trelmfs
