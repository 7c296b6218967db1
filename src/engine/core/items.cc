/*
 * Turns queue items into gofmt values so that log lines can print them with verbs such as %v. Each
 * overload lists its fields by hand as pairs of name and value, with type names passed as text,
 * and a nested AdditionalInfo goes through its own overload. Policies become JSON text and shared
 * references become bare pointers. No state is kept and no lock is taken, so the caller must pass
 * an item that no other thread is changing.
 */
#include "engine/core/items.h"

#include <utility>

namespace engine {
namespace {

using gofmt::Value;

// A policy prints as its JSON form (it has no record form of its own).
Value PolicyValue(const policyrules::Policy& p) {
  auto [json, err] = p.MarshalJSON();
  // The error wins over the text: on failure the value is an empty string, still tagged
  // policy.Policy, so the record around it is built all the same.
  return Value::String(err ? std::string() : json, "policy.Policy");
}

// Takes a void pointer so that one helper serves wait groups, status records and the file queue.
// Only the address is passed on and the target is not read, so StatusData::Mu need not be held.
// Null becomes a nil of the named type.
Value Ref(const void* p, const char* type) { return p ? Value::Pointer(p, type) : Value::Nil(type); }

}  // namespace

// PolicyType is a plain uint8_t in C++, so its type name has to be passed along: a migrate job
// gives 3 tagged main.recallType.
Value GoValue(const AdditionalInfo& a) {
  return Value::Record("main.AdditionalInfo", {{"ShadowVolume", Value::String(a.ShadowVolume)},
                                               {"Primary", Value::String(a.Primary)},
                                               {"Epoch", Value::String(a.Epoch)},
                                               {"IsJobInProgress", Value::Bool(a.IsJobInProgress)},
                                               {"PolicyType", Value::Uint(a.PolicyType, "main.recallType")}});
}

Value GoValue(const WorkRequest& w) {
  return Value::Record("main.WorkRequest", {{"VolName", Value::String(w.VolName)},
                                            {"TierId", Value::Uint(w.TierId, "uint32")},
                                            {"RunId", Value::Uint(w.RunId, "uint64")},
                                            {"Instance", Value::Uint(w.Instance, "uint32")},
                                            {"Path", Value::String(w.Path)},
                                            {"Pol", PolicyValue(w.Pol)},
                                            {"Wg", Ref(w.Wg.get(), "*sync.WaitGroup")},
                                            {"RunStatus", Ref(w.RunStatus.get(), "*main.StatusData")},
                                            {"AuxillaryInfo", GoValue(w.AuxillaryInfo)},
                                            {"Primary", Value::String(w.Primary)},
                                            {"Secondary", Value::String(w.Secondary)}});
}

// The volume names come before TierId here, unlike in WorkRequest, because the pairs follow the
// field order of the struct.
Value GoValue(const FileRequest& f) {
  return Value::Record("main.FileRequest", {{"VolName", Value::String(f.VolName)},
                                            {"Path", Value::String(f.Path)},
                                            {"Primary", Value::String(f.Primary)},
                                            {"Secondary", Value::String(f.Secondary)},
                                            {"TierId", Value::Uint(f.TierId, "uint32")},
                                            {"RunId", Value::Uint(f.RunId, "uint64")},
                                            {"Wg", Ref(f.Wg.get(), "*sync.WaitGroup")},
                                            {"RunStatus", Ref(f.RunStatus.get(), "*main.StatusData")},
                                            {"AuxillaryInfo", GoValue(f.AuxillaryInfo)}});
}

// FileQ goes in by address alone, so logging a job takes nothing off the queue that the runs
// share.
Value GoValue(const JobRequest& j) {
  return Value::Record("main.JobRequest", {{"TierId", Value::Uint(j.TierId, "uint32")},
                                           {"RunId", Value::Uint(j.RunId, "uint64")},
                                           {"Instance", Value::Uint(j.Instance, "uint32")},
                                           {"Path", Value::String(j.Path)},
                                           {"Pol", PolicyValue(j.Pol)},
                                           {"FileQ", Ref(j.FileQ.get(), "chan main.FileRequest")},
                                           {"AuxillaryInfo", GoValue(j.AuxillaryInfo)}});
}

// A chunk that found no upload step shows as an empty ChunkNo, Offset 0 and ChunkUploadStatus 2.
Value GoValue(const ChunkInfo& c) {
  return Value::Record("main.ChunkInfo", {{"ChunkNo", Value::String(c.ChunkNo)},
                                          {"Offset", Value::Int(c.Offset, "int64")},
                                          {"ChunkUploadStatus", Value::Int(c.ChunkUploadStatus, "int32")}});
}

Value GoValue(const TTLRequest& t) {
  std::vector<Value> paths;
  for (const auto& p : t.FilePath) paths.push_back(Value::String(p));
  std::vector<Value> chunks;
  for (const auto& c : t.ChunkInfos) {
    // ChunkInfoArr has no GoValue overload, so its record is built in place.
    chunks.push_back(Value::Record("main.ChunkInfoArr", {{"ChunkID", Value::String(c.ChunkID)},
                                                         {"Offset", Value::Int(c.Offset)},
                                                         {"Hash", Value::String(c.Hash)}}));
  }
  return Value::Record("main.TTLRequest", {{"FileId", Value::String(t.FileId)},
                                           {"FilePath", Value::List(std::move(paths), "[]string")},
                                           {"VolumeName", Value::String(t.VolumeName)},
                                           {"Name", Value::String(t.Name)},
                                           {"ChunkInfos", Value::List(std::move(chunks), "[]main.ChunkInfoArr")},
                                           {"Wg", Ref(t.Wg.get(), "*sync.WaitGroup")}});
}

}  // namespace engine
