// The commit, clean-up and chunk-list requests of the migration step, and Undo.
#include <chrono>
#include <string>
#include <vector>

#include "engine/core/state.h"
#include "engine/migrate/migrate.h"
#include "engine/migrate/rest.h"
#include "foundation/acfg/acfg.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"

namespace engine {

using migrate_detail::Clip;
using migrate_detail::IsBusy;
using migrate_detail::IsLenientSuccess;
using migrate_detail::IsRefusal;
using migrate_detail::IsStrictSuccess;
using migrate_detail::kTransportRetries;
using migrate_detail::Post;
using migrate_detail::Reply;

// The pointer parameter is unused and only selects this overload by type. In this pipeline
// "offset" carries a chunk's place in the sorted list, counted from 1, and not a byte position:
// three chunks are sent as 1, 2 and 3.
constexpr auto GoJsonFields(const ChunkCommitInfo*) {
  return gojson::Record<ChunkCommitInfo>("main.ChunkCommitInfo", gojson::Field("chunkid", &ChunkCommitInfo::ChunkId),
                                         gojson::Field("offset", &ChunkCommitInfo::Offset));
}

// Lets a record be printed with %v; GetChunkInfo logs its whole decoded list that way.
gofmt::Value GoValue(const ChunkCommitInfo& c) {
  return gofmt::Value::Record("main.ChunkCommitInfo", {{"ChunkId", gofmt::Value::String(c.ChunkId)},
                                                       {"Offset", gofmt::Value::Int(c.Offset, "int64")}});
}

namespace {

// Body shared by the database, ES and single commit requests. The migration pipeline sends an
// empty FileId in its first commit and takes the id from the reply; the ES request then carries
// that id.
struct ChunkCommitData {
  uint64_t JobId = 0;
  std::string FileId;
  std::vector<ChunkCommitInfo> Entries;
};
constexpr auto GoJsonFields(const ChunkCommitData*) {
  return gojson::Record<ChunkCommitData>("main.ChunkCommitData", gojson::Field("jobid", &ChunkCommitData::JobId),
                                         gojson::Field("fileid", &ChunkCommitData::FileId),
                                         gojson::Field("entries", &ChunkCommitData::Entries));
}

// Serves in both directions: it is decoded from a commit reply and encoded as the request of
// GetChunkInfo, so a change to its key affects both.
struct MetaDataPacket {
  std::string FileId;
};
constexpr auto GoJsonFields(const MetaDataPacket*) {
  return gojson::Record<MetaDataPacket>("main.MetaDataPacket", gojson::Field("fileid", &MetaDataPacket::FileId));
}

// Wraps one id in an object, so ids a and b are encoded as [{"chunkid":"a"},{"chunkid":"b"}] and
// not as a list of bare strings.
struct chunkinfoRef {
  std::string ChunkId;
};
constexpr auto GoJsonFields(const chunkinfoRef*) {
  return gojson::Record<chunkinfoRef>("main.chunkinfo", gojson::Field("chunkid", &chunkinfoRef::ChunkId));
}

struct deletechunkinfo {
  uint64_t Runid = 0;
  std::vector<chunkinfoRef> Chunkids;
};
constexpr auto GoJsonFields(const deletechunkinfo*) {
  return gojson::Record<deletechunkinfo>("main.deletechunkinfo", gojson::Field("runid", &deletechunkinfo::Runid),
                                         gojson::Field("chunkids", &deletechunkinfo::Chunkids));
}

// DeleteFileMetaData fills this by position. UndoTx and MetadataSent are neighbouring bools, so
// swapping them would still compile and silently change the request.
struct DeleteRequest {
  std::string FileId;
  uint64_t RunId = 0;
  bool UndoTx = true;
  bool MetadataSent = false;
};
constexpr auto GoJsonFields(const DeleteRequest*) {
  return gojson::Record<DeleteRequest>("main.DeleteRequest", gojson::Field("fileid", &DeleteRequest::FileId),
                                       gojson::Field("runid", &DeleteRequest::RunId),
                                       gojson::Field("undotx", &DeleteRequest::UndoTx),
                                       gojson::Field("metadata_sent", &DeleteRequest::MetadataSent));
}
gofmt::Value GoValue(const DeleteRequest& d) {
  return gofmt::Value::Record("main.DeleteRequest", {{"FileId", gofmt::Value::String(d.FileId)},
                                                     {"RunId", gofmt::Value::Uint(d.RunId, "uint64")},
                                                     {"UndoTx", gofmt::Value::Bool(d.UndoTx)},
                                                     {"MetadataSent", gofmt::Value::Bool(d.MetadataSent)}});
}

// Passed to Post as the reply limit: 1 MiB here, 64 MiB for the list below, which grows with the
// number of chunks in the file.
constexpr size_t kReplyCap = 1u << 20;      // commit and delete replies
constexpr size_t kChunkListCap = 64u << 20;  // a chunk list of a very large file

// Busy limits: retries after 503/504 while the attempt count is at most these.
constexpr int kCommitBusyLimit = 10;
// The count starts at 0 and the limit is inclusive, so 3 allows pauses at n = 0, 1, 2 and 3, and
// the fifth busy reply is final. Transport failures advance the same counter and so use up part of
// this allowance.
constexpr int kESBusyLimit = 3;
constexpr int kDeleteBusyLimit = 6;
constexpr int kChunkListBusyLimit = 10;

const char* const kUnavailable = "Unable to contact metadata service ";

// The texts that differ between the database commit and the single commit.
struct CommitTexts {
  // The two log members are format strings: transportLog receives the run id and then the error,
  // decodeLog the clipped body and then the error. A new text must keep its placeholders in that
  // order.
  std::string_view path;
  std::string_view transportLog;
  std::string_view decodeLog;
};
constexpr CommitTexts kDBCommit{"/api/v1/objects/upload_chunk/commit_db",
                                "Error while sending commit data for run id %d to Vorn, error: %s",
                                "Failed to unmarshal commit response from Vorn, buf: %s, error: %s"};
constexpr CommitTexts kSingleCommit{"/api/v1/objects/upload_chunk/commit",
                                    "Error while sending commit data for run id %d to Vorn, err = %s",
                                    "Failed to unmarshal commit response from Vorn, buf = %s, err = %s"};

// What fileId holds on failure matters to the pipeline: "-1" makes it pause the job, a valid UUID
// makes it delete the file record, and anything else makes it delete just the chunks.
struct CommitOutcome {
  errs::error err;
  std::string fileId;
  bool htmlReply = false;  // a success reply that was not JSON and began with "<"
};

// The database commit and the single commit: one body, its own retries.
CommitOutcome Commit(const CommitTexts& t, uint64_t jobId, const std::string& fileId,
                     const std::vector<ChunkCommitInfo>& entries, const std::string& path, uint64_t runId) {
  // The body is encoded once, before the loop, so each retry sends the same bytes.
  CommitOutcome out;
  std::string body;
  if (errs::error err = gojson::Marshal(ChunkCommitData{jobId, fileId, entries}, body)) {
    out.err = err;
    return out;
  }
  // One counter covers both kinds of retry. After five busy replies n is 5, and a transport error
  // is then retried only if kTransportRetries is at least 5.
  for (int n = 0;; ++n) {
    qlog::Debugf("Commit data for file %s = %s", path, body);
    Reply r = Post(acfg::ObjectServerAddress(), t.path, body, "", "", kReplyCap);
    // Must come before the general r.err test, which would also match and resend the commit. A
    // reply whose body could not be read ends the call at once, with an empty fileId.
    if (r.err && r.bodyFailed) {
      qlog::Errorf("Failed to read Quarn response while commiting chunk information for file: %s, error: %s", path,
                   r.err);
      out.err = r.err;
      return out;
    }
    if (r.err) {
      qlog::Errorf(t.transportLog, runId, r.err);
      // The inclusive comparison gives up to kTransportRetries + 2 requests when each one fails in
      // transport. No pause is made here between them.
      if (n <= kTransportRetries) continue;
      out.err = r.err;
      return out;
    }
    if (IsBusy(r.status) && n <= kCommitBusyLimit) {
      // PauseFor returns false when the agent is shutting down. The commit is then given up with
      // an empty fileId, so the pipeline does not mark the job as paused.
      if (!PauseFor(Pauses().commitBusy)) {
        out.err = errs::New("agent is shutting down, commit of " + path + " abandoned");
        return out;
      }
      continue;
    }
    if (IsStrictSuccess(r.status)) {
      MetaDataPacket m;
      if (errs::error err = gojson::Unmarshal(r.body, m)) {
        qlog::Errorf(t.decodeLog, Clip(r.body), err);
        out.err = err;
        // The id is passed on even though decoding failed, in case it was filled before the error.
        // The pipeline parses it as a UUID before treating it as a file record.
        out.fileId = m.FileId;
        // Tests the first byte only, after ruling out an empty body. A reply starting "<html>"
        // sets the flag, which makes the split commit fall back to the single commit; an empty or
        // cut-off JSON reply does not.
        out.htmlReply = !r.body.empty() && r.body[0] == '<';
        return out;
      }
      out.fileId = m.FileId;
      return out;
    }
    std::string text = gofmt::Sprintf(
        "Quarn responded with error while commiting chunk information for file: %s, errcode: %d, err: %s", path,
        r.status, Clip(r.body));
    qlog::Errorf("%s", text);
    // A refusal keeps the server's text and leaves fileId empty, so this file fails without the
    // job being paused. The "-1" below is what causes the pause.
    if (IsRefusal(r.status)) {
      out.err = errs::New(text);
      return out;
    }
    // Any other failure status (a status above 510 included: only 2xx counts as
    // a success before a deletion), and 503/504 past the busy limit.
    out.fileId = "-1";
    out.err = errs::New(kUnavailable);
    return out;
  }
}

}  // namespace

// Runs the database half alone. The htmlReply flag is dropped here, which is why the split commit
// calls Commit directly.
CommitResult NotifyMetaDataOnUploadFinishForDB(uint64_t jobId, const std::string& fileId,
                                               const std::vector<ChunkCommitInfo>& entries,
                                               const std::string& path, uint64_t runId) {
  CommitOutcome o = Commit(kDBCommit, jobId, fileId, entries, path, runId);
  return {o.err, o.fileId};
}

CommitResult NotifyMetaDataOnUploadFinish(uint64_t jobId, const std::string& fileId,
                                          const std::vector<ChunkCommitInfo>& entries, const std::string& path,
                                          uint64_t runId) {
  CommitOutcome o = Commit(kSingleCommit, jobId, fileId, entries, path, runId);
  return {o.err, o.fileId};
}

// Second half of the split commit, sent with the id that the database half returned. It follows
// the same retry pattern as Commit but reads nothing from a success reply and has no "-1" marker,
// so its failure alone does not make the pipeline pause the job.
errs::error NotifyMetaDataOnUploadFinishForES(uint64_t jobId, const std::string& fileId,
                                              const std::vector<ChunkCommitInfo>& entries, const std::string& path,
                                              uint64_t runId) {
  std::string body;
  if (errs::error err = gojson::Marshal(ChunkCommitData{jobId, fileId, entries}, body)) return err;
  for (int n = 0;; ++n) {
    qlog::Debugf("Commit data for file %s = %s", path, body);
    Reply r = Post(acfg::ObjectServerAddress(), "/api/v1/objects/upload_chunk/commit_es", body, "", "", kReplyCap);
    if (r.err && r.bodyFailed) {
      qlog::Errorf("Failed to read Quarn response while commiting chunk information to es for file: %s, error: %s",
                   path, r.err);
      return r.err;
    }
    if (r.err) {
      qlog::Errorf("Error while sending commit data for run id %d to Vorn, error: %s", runId, r.err);
      if (n <= kTransportRetries) continue;
      return r.err;
    }
    if (IsBusy(r.status) && n <= kESBusyLimit) {
      if (!PauseFor(Pauses().esBusy)) return errs::New("agent is shutting down, commit of " + path + " abandoned");
      continue;
    }
    if (IsStrictSuccess(r.status)) return {};
    std::string text = gofmt::Sprintf(
        "Quarn responded with error while commiting chunk information to es for file: %s, errcode: %d, err: %s",
        path, r.status, Clip(r.body));
    qlog::Errorf("%s", text);
    if (IsRefusal(r.status)) return errs::New(text);
    return errs::New(kUnavailable);
  }
}

// Commits to the database first, because the ES request needs the file id from that reply. A
// failed database commit skips the ES half.
CommitResult NotifyMetaDataOnUploadFinishSplit(uint64_t jobId, const std::string& fileId,
                                               const std::vector<ChunkCommitInfo>& entries,
                                               const std::string& path, uint64_t runId) {
  CommitOutcome db = Commit(kDBCommit, jobId, fileId, entries, path, runId);
  if (db.err) {
    if (db.htmlReply) {
      qlog::Debugf("Failed to send metadata info to commit db for file: %s, error: %v, will try on commit", path,
                   db.err);
      // The single commit replaces both halves, so no ES request follows it. It gets the caller's
      // own fileId, since the database reply gave no usable one.
      return NotifyMetaDataOnUploadFinish(jobId, fileId, entries, path, runId);
    }
    qlog::Errorf("Failed to send metadata info to commit db for file: %s, error: %v", path, db.err);
    return {db.err, db.fileId};
  }
  errs::error es = NotifyMetaDataOnUploadFinishForES(jobId, db.fileId, entries, path, runId);
  if (es) {
    qlog::Errorf("Failed to send metadata info to commit es for file: %s, fileId: %s, error: %v", path, db.fileId,
                 es);
  }
  // The id is returned together with an ES error because the database record already exists by
  // then. The pipeline needs it to call Undo with state 1.
  return {es, db.fileId};
}

// The bool is true only when the server answered with a status that is not accepted as success.
// Encoding errors, transport errors and shutdown return an error with false. An empty list
// succeeds without a request.
std::pair<errs::error, bool> DeleteChunks(const std::vector<ChunkInfo>& chunks, uint64_t runId) {
  qlog::Infof("Sending delete chunk event for run id %d", runId);
  if (chunks.empty()) return {{}, false};
  deletechunkinfo req{runId, {}};
  req.Chunkids.reserve(chunks.size());
  for (const ChunkInfo& c : chunks) req.Chunkids.push_back({c.ChunkNo});
  std::string body;
  if (errs::error err = gojson::Marshal(req, body)) {
    qlog::Errorf("Failed to encode the delete chunk request for run id %d, err = %s", runId, err);
    return {err, false};
  }
  for (int n = 0;; ++n) {
    Reply r = Post(acfg::DataServerAddress(), "/api/v1/objects/delete_chunk_immediate", body, "", "", kReplyCap);
    // As in the commit, a reply that broke off while being read is not retried, so this test has
    // to precede the general one.
    if (r.err && r.bodyFailed) return {r.err, false};
    if (r.err) {
      if (n <= kTransportRetries) continue;
      return {r.err, false};
    }
    if (IsBusy(r.status) && n <= kDeleteBusyLimit) {
      if (!PauseFor(Pauses().deleteBusy)) return {errs::New("agent is shutting down, chunk deletion abandoned"), false};
      continue;
    }
    if (IsLenientSuccess(r.status)) return {{}, false};
    std::string text = gofmt::Sprintf("Quarn responded with error while deleting chunk data, errcode: %d, err: %s",
                                      r.status, Clip(r.body));
    qlog::Errorf("%s", text);
    return {errs::New(text), true};
  }
}

// Sends a single request with no retry, and only status 200 counts as success. An empty id is a
// successful no-op, but "-1" would be sent as it stands; Undo filters it out first.
errs::error DeleteFileMetaData(const std::string& fileId, uint64_t runId, bool metadataSent) {
  if (fileId.empty()) return {};
  DeleteRequest req{fileId, runId, true, metadataSent};
  std::string body;
  if (errs::error err = gojson::Marshal(req, body)) {
    qlog::Errorf("Error preparing delete file request to metadata service for fileID: %s, err: %s", fileId, err);
    return err;
  }
  qlog::Infof("Sending request to delete file metadata %v %s", req, body);
  Reply r = Post(acfg::ObjectServerAddress(), "/api/v1/objects/delete", body, "application/json", "", kReplyCap);
  if (r.err) {
    qlog::Errorf("Error sending delete file request to metadata service for fileID: %s, err: %s", fileId, r.err);
    return r.err;
  }
  if (r.status != 200) {
    std::string text = gofmt::Sprintf(
        "Error occurred processing delete file request to metadata service for fileID: %s, err: %d", fileId,
        r.status);
    qlog::Errorf("%s", text);
    return errs::New(text);
  }
  return {};
}

// Returns the chunks in the order of the server's list with only ChunkNo filled in. The offsets in
// the reply are dropped and the other fields keep their defaults.
std::pair<errs::error, std::vector<ChunkInfo>> GetChunkInfo(const std::string& fileId) {
  std::string body;
  if (errs::error err = gojson::Marshal(MetaDataPacket{fileId}, body)) return {err, {}};
  for (int n = 0;; ++n) {
    qlog::Debugf("Commit data for file %s = %s", fileId, body);
    Reply r = Post(acfg::ObjectServerAddress(), "/api/v1/objects/get_chunkinfo", body, "", "", kChunkListCap);
    // Checked first so that a list cut short ends the call with an error and is neither requested
    // again nor decoded in part.
    if (r.err && r.bodyFailed) {
      qlog::Errorf("Failed to read the chunk list of file %s, err = %s", fileId, r.err);
      return {r.err, {}};
    }
    if (r.err) {
      qlog::Errorf("Error while sending get chunk info request to metadata, err = %s", r.err);
      if (n <= kTransportRetries) continue;
      return {r.err, {}};
    }
    if (IsBusy(r.status) && n <= kChunkListBusyLimit) {
      if (!PauseFor(Pauses().chunkListBusy)) return {errs::New("agent is shutting down, chunk list abandoned"), {}};
      continue;
    }
    if (IsLenientSuccess(r.status)) {
      std::vector<ChunkCommitInfo> list;
      if (errs::error err = gojson::Unmarshal(r.body, list)) {
        qlog::Errorf("Failed to unmarshal commit response from Vorn, buf = %s, err = %s", Clip(r.body), err);
        return {err, {}};
      }
      qlog::Debugf("Got data %v", list);
      std::vector<ChunkInfo> out(list.size());
      // Moving the id out empties the entry in list, so the debug line that prints the list has to
      // stay above this loop.
      for (size_t i = 0; i < list.size(); ++i) out[i].ChunkNo = std::move(list[i].ChunkId);
      return {{}, std::move(out)};
    }
    qlog::Errorf("Quarn responded with error while getting chunk information for file: %s, errcode: %d, err: %s",
                 fileId, r.status, Clip(r.body, 128));
    return {errs::New("Unable to contact meta data service "), {}};
  }
}

// State says how far the migration got: 0 means only chunks exist, 1 that a file record was
// committed, 2 that its metadata was uploaded too. Any other value sends nothing and returns no
// error. The error returned is that of the one delete request chosen; abort is only logged.
errs::error Undo(int state, const std::vector<ChunkInfo>& chunks, const std::string& fileId, uint64_t runId) {
  qlog::Infof("Undoing chunk upload for fileid %v and runid %v with state %d", fileId, runId, state);
  errs::error err;
  bool abort = false;
  // "-1" is Commit's marker for an unavailable service and not an id, so it is treated like an
  // empty one.
  const bool noIdentity = fileId.empty() || fileId == "-1";
  auto deleteChunks = [&] {
    if (chunks.empty()) return;
    std::tie(err, abort) = DeleteChunks(chunks, runId);
    if (err || abort) {
      qlog::Errorf("Failed to delete the chunks of file id %s, err = %v, abort = %t", fileId, err, abort);
    }
  };
  switch (state) {
    case 0:
      deleteChunks();
      break;
    case 1:
    case 2:
      // Without a usable id there is no record to name, so the chunks are deleted directly. With
      // one, only the file record request is sent, and the chunks argument is not used.
      if (noIdentity) {
        deleteChunks();
      } else {
        // For state 2 this sets metadata_sent to true, and for state 1 to false, which is the only
        // difference between the two.
        err = DeleteFileMetaData(fileId, runId, state == 2);
      }
      break;
    default:
      break;
  }
  qlog::Infof("Deleting chunk/fileid with id %s with error %v, abort = %t", fileId, err, abort);
  return err;
}

}  // namespace engine
