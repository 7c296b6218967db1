// The kernel module stand-in: what DOREDOR does for the recall daemon,
// without FUSE (doredor.cc serves it; tests may drive it directly).
//
// A program's read of a stub on an emulated volume arrives as a ReadAsk
// (from the volume's read hook, kmod_hook.h). It becomes one device request
// (68 bytes, then the misc-data: an extent count of 0 and the stub signature
// from its byte 16 on) that the daemon reads from the device file; only the
// first request of a file carries misc-data. The read waits until the read
// response for its request arrives: status 0 lets the volume serve the read
// from the file, any other status fails it with EIO. No answer within the
// read time limit fails it as well.
//
// The daemon answers with records, each written on its own open of the
// device and arriving in as many writes as the kernel splits it into; each
// handle's bytes are put together until the record is whole (FunID 1: 68 +
// LenToWrite bytes; 2 and 4: 68; 3: 148):
//   1 chunk write         its bytes go into the file at StartOffset
//   2 read response       ends the read waiting for that request id
//   3 file download resp. status 0 ends the stub: reads of the file are
//                         served from it from now on; the migrated bit is
//                         cleared and the modification time and modifier
//                         restored from the record (by the module's own
//                         thread, soon after); any other status leaves the
//                         stub, and the file's next read starts a new recall
//   4 already downloaded  recorded only
// A record that is malformed (unknown FunID, a length field that does not
// match, bytes past its end, a chunk outside the file) fails the write that
// completes it with EINVAL. Every request and reply is recorded.
//
// Device reads: a request is delivered in pieces (all at once, or at most
// `split` bytes per read), then one read returns 0 and the request counts as
// taken; a request of exactly 5,120 bytes (the daemon's buffer) ends with
// its last byte. Only one request is offered at a time, oldest first. When
// the reading handle is closed (the daemon stopped or died), every read
// still waiting fails with EIO (its request withdrawn if not yet taken) and
// every file leaves recall: its next read starts a new recall, with
// misc-data, for the next daemon.
//
// Control commands (one JSON object written to the control file, the JSON
// reply read back on the same handle; replies carry "ok"):
//   {"op":"log"}     -> {"records":[...]} oldest first; each has "seq", "dir"
//                       ("request", "reply" or "refused"), "timeMs" (since
//                       the module started), "size", "hex" (the first 148
//                       bytes), "fileid"; requests also "reqid", "offset",
//                       "len", "miscLen", "first", "taken", "takenMs",
//                       "readStatus" (the status the read ended with),
//                       "injected"; replies "funid", "writes" (the writes
//                       that carried it), "result" (the errno its write got,
//                       0 for none), "status" (FunID 2 and 3), "offset",
//                       "len", "miscLen" (FunID 1 and 4), "dataSha256" (the
//                       chunk bytes of FunID 1), "note" (what was odd)
//   {"op":"clear"}   empties the log; {"op":"reset"} also faults, settings, files
//   {"op":"set","split":N,"readTimeoutMs":M,"requestDelayMs":D}
//                    at most N bytes per device read (0: whole requests); a
//                    read waits M ms for its answer (default 120000); requests
//                    are offered D ms after the read that made them
//   {"op":"fault","funid":F,"kind":K,"errno":E,"ms":M,"times":T}
//                    the next T records of FunID F (0: any; T -1: all): K
//                    "writeError" fails the write with E (default EIO),
//                    "drop" accepts and ignores the record, "delay" holds the
//                    write M ms before acting on it
//   {"op":"inject","hex":H} or {"op":"inject","fileid","reqid","offset",
//                    "len","misc" (hex),"miscLen","funid","extra" (hex)}
//                    offers a request made by the test -> {"reqid"}
//   {"op":"state"}   -> files in recall, requests offered, reads waiting
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.h"

namespace doredor {

inline constexpr size_t kHeaderSize = 68;
inline constexpr size_t kMaxRequest = 5120;
inline constexpr size_t kMaxMisc = kMaxRequest - kHeaderSize;
inline constexpr uint64_t kMigratedBit = 0x400000;

// One program's read of a stub.
struct ReadAsk {
  std::string volume_path;   // the file as programs see it (attributes go through the volume)
  std::string backing_path;  // the volume's own copy (chunk bytes go here)
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t file_size = 0;
  std::string signature;  // the file's ".cbvsig"
};

class Module {
 public:
  using Clock = std::chrono::steady_clock;
  // 0: serve the read from the file; otherwise the errno that fails it.
  using Done = std::function<void(int err)>;

  Module();
  ~Module();  // waits for the stub endings in hand

  // A program's read: queues its request and calls `done` once it is
  // answered (possibly before returning). Thread-safe.
  void Read(const ReadAsk& ask, Done done);

  // ---- the device file ----
  // Whether a read of the device would deliver bytes now.
  bool Readable();
  // The next bytes of the request on offer (0: end of the request, or none).
  size_t DeviceRead(char* buf, size_t size);
  // The reading handle was closed: a request not yet whole is offered again;
  // the waiting reads fail and the files leave recall (see above).
  void ReaderClosed();
  // A writing handle's bytes; the bytes accepted (`size`) or a negative errno.
  uint64_t OpenWriter();
  long DeviceWrite(uint64_t handle, const char* buf, size_t size);
  void CloseWriter(uint64_t handle);
  // Called (outside the lock) whenever a request becomes readable.
  void SetReadableNotifier(std::function<void()> notify);

  // Time limits and delayed offers; call every few milliseconds.
  void Tick();

  // One control command (JSON text in, JSON text out).
  std::string Control(const std::string& request);

 private:
  struct Offer {
    std::string bytes;
    Clock::time_point due;
    uint64_t log_seq = 0;
  };
  struct Pending {
    std::string file;  // hex file id
    Done done;
    Clock::time_point deadline;
    uint64_t log_seq = 0;
  };
  struct FileState {
    std::string volume_path, backing_path;
    uint64_t size = 0;
    bool in_recall = false;  // a first request went out and no file download response came yet
    bool recalled = false;   // a file download response with status 0 came
    struct timespec stub_mtime {};
  };
  struct Writer {
    std::string bytes;
    int writes = 0;
    bool done = false;  // a whole record was taken; further bytes are an error
  };
  struct FaultRule {
    uint64_t funid = 0;  // 0: any
    std::string kind;    // "drop", "writeError", "delay"
    int err = 5;
    long ms = 0;
    int times = 1;  // -1: every record
  };
  struct Finish {  // a read to end outside the lock
    Done done;
    int err = 0;
  };

  // Locked helpers.
  // Appends a record; its sequence number.
  uint64_t LogLocked(nlohmann::json entry);
  // The record of a sequence number, or null once it was dropped.
  nlohmann::json* EntryLocked(uint64_t seq);
  void OfferLocked(std::string bytes, Clock::time_point due, uint64_t log_seq);
  bool ReadableLocked(Clock::time_point now) const;
  std::optional<FaultRule> TakeFaultLocked(uint64_t funid, const std::string& kind);
  // Acts on one whole record; returns 0 or a negative errno. `finish` gets
  // the reads to end once the lock is released.
  int ProcessLocked(const std::string& rec, nlohmann::json& entry, std::vector<Finish>& finish);
  std::string NewId();
  nlohmann::json ControlLocked(const nlohmann::json& cmd, bool& notify);

  std::mutex mu_;  // guards everything below
  std::deque<Offer> offers_;
  std::optional<Offer> current_;
  size_t current_pos_ = 0;
  bool current_delivered_ = false;
  std::map<std::string, Pending> pending_;  // by hex request id
  std::map<std::string, FileState> files_;  // by hex file id
  std::map<uint64_t, Writer> writers_;
  uint64_t next_writer_ = 1;
  std::deque<nlohmann::json> log_;  // oldest first; its front has sequence number first_seq_
  uint64_t first_seq_ = 1;
  uint64_t seq_ = 0;
  std::vector<FaultRule> faults_;
  size_t split_ = 0;  // 0: whole requests
  std::chrono::milliseconds read_timeout_{120000};
  std::chrono::milliseconds request_delay_{0};
  std::function<void()> notify_;
  std::deque<std::function<void()>> jobs_;  // stub endings waiting for the jobs thread
  std::condition_variable jobs_cv_;
  bool stopping_ = false;
  std::mt19937_64 rng_;
  const Clock::time_point started_;
  std::thread jobs_thread_;  // last: started once everything else is built
};

// Lower-case hex of bytes, and back (false for a text that is not hex).
using trelmhex::Hex;
using trelmhex::Unhex;
// The 36-character text of a 16-byte identity.
std::string UuidText(const std::string& bytes16);

}  // namespace doredor
