/*
 * Connects reads of stub files with the daemon that recalls them. Read turns a file read into a
 * request record and parks its callback; DeviceRead hands the records to the daemon; DeviceWrite
 * collects reply records, writes chunks to the backing file and completes parked reads. Shared
 * state is guarded by mu_, which methods ending in Locked expect to be held; callbacks and the
 * notifier are gathered under the lock and called after its release. Log entries are found by
 * sequence number, as they may have been trimmed meanwhile. Tick must run regularly for timeouts
 * and delayed requests.
 */
#include "doredor_module.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace doredor {

using nlohmann::json;

namespace {

constexpr size_t kMaxLog = 200000;             // records kept
constexpr uint64_t kMaxChunkWrite = 64 << 20;  // larger LenToWrite values are refused at once
// The modifier, the last field of a type 3 record, starts at 76 and is 72 bytes long: 76 + 72 =
// 148.
constexpr size_t kDownloadRespSize = 148;
constexpr size_t kLoggedBytes = 148;  // leading bytes of each record kept in hex

// Little-endian on any host and at any alignment: the loop takes the highest byte first, so bytes
// 02 01 followed by six zeros give 0x0102 = 258. The caller makes sure that 8 bytes exist from off
// on.
uint64_t Get64(const std::string& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
int32_t Get32s(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return static_cast<int32_t>(v);
}
void Put64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>(v >> 8);
}

bool ParseUuid(const std::string& text, std::string& out) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  return hex.size() == 32 && Unhex(hex, out);
}

// Layout shared with the replies: funid at 0, file id at 8, request id at 24, offset at 40, length
// at 48, misc length at 60, misc after the header. Bytes 56 to 59, where replies carry a status,
// stay zero. miscLen is passed apart from misc, so an injected request can claim a length that
// does not match.
std::string Request(const std::string& file16, const std::string& req16, uint64_t offset, uint64_t len,
                    uint64_t miscLen, const std::string& misc, uint64_t funid = 1) {
  std::string r(kHeaderSize, '\0');
  Put64(r, 0, funid);
  r.replace(8, 16, file16);
  r.replace(24, 16, req16);
  Put64(r, 40, offset);
  Put64(r, 48, len);
  Put64(r, 60, miscLen);
  return r + misc;
}

// The record's whole length once its header is known; 0 while unknown;
// SIZE_MAX for a record that cannot be valid.
size_t ExpectedLength(const std::string& b) {
  // Eight bytes are enough for the funid; a chunk also needs the whole header before its length at
  // 48 is known. Checking the limit before adding keeps the sum from overflowing and refuses an
  // oversized record before its data is collected.
  if (b.size() < 8) return 0;
  switch (Get64(b, 0)) {
    case 1:
      if (b.size() < kHeaderSize) return 0;
      if (Get64(b, 48) > kMaxChunkWrite) return SIZE_MAX;
      return kHeaderSize + static_cast<size_t>(Get64(b, 48));
    case 2:
    case 4:
      return kHeaderSize;
    case 3:
      return kDownloadRespSize;
    default:
      return SIZE_MAX;
  }
}

// Ends a stub after a successful recall: modification time and modifier
// back from the record, then the migrated bit off (last, so a file without
// it is whole). 0 or an errno.
int EndStub(const std::string& volume_path, const std::string& backing_path, uint64_t mod_time,
            const std::string& modifier, const struct timespec& stub_mtime) {
  std::string meta(4096, '\0');
  const ssize_t n = ::getxattr(volume_path.c_str(), "yolvar.metadata2", meta.data(), meta.size());
  // 296 is 224 + 72, the end of the modifier field, so the replace stays inside the value. An
  // attribute that is shorter or cannot be read is left as it is.
  if (n >= 296) {
    meta.resize(static_cast<size_t>(n));
    Put64(meta, 48, mod_time);
    meta.replace(224, 72, modifier);
    if (::setxattr(volume_path.c_str(), "yolvar.metadata2", meta.data(), meta.size(), 0) != 0) return errno;
  }
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = stub_mtime;
  // The record has whole seconds only. When they match the stub's, its nanoseconds are kept: a
  // stub time of 1000.25 s and a mod_time of 1000 give 1000.25, while a mod_time of 1001 gives
  // 1001.0.
  if (static_cast<uint64_t>(stub_mtime.tv_sec) != mod_time) times[1] = {static_cast<time_t>(mod_time), 0};
  if (::utimensat(AT_FDCWD, backing_path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  std::string rec(112, '\0');
  Put16(rec, 0, 0xFEFF);
  Put16(rec, 2, 1);
  Put64(rec, 8, 0x1);            // the attributes part is set
  Put64(rec, 16, 0);             // the new attribute bits
  Put64(rec, 24, kMigratedBit);  // the one bit changed
  if (::setxattr(volume_path.c_str(), "yolvar.wirrostat", rec.data(), rec.size(), 0) != 0) return errno;
  return 0;
}

std::string Sha256Hex(const char* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr) != 1) return "";
  return Hex(std::string(reinterpret_cast<const char*>(md), len));
}

int WriteAt(const std::string& path, const char* data, size_t size, uint64_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::string UuidText(const std::string& b) {
  const std::string h = Hex(b);
  if (h.size() != 32) return h;
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Module::Module() : rng_(std::random_device{}()), started_(Clock::now()) {
  jobs_thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      // Jobs run one after another with the lock released, because they touch files and take mu_
      // themselves. On stopping, the thread first empties the queue, since it returns only when no
      // job is left.
      jobs_cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  });
}

Module::~Module() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    jobs_cv_.notify_all();
  }
  jobs_thread_.join();
}

std::string Module::NewId() {
  std::string id(16, '\0');
  for (size_t i = 0; i < 16; i += 8) {
    const uint64_t v = rng_();
    std::memcpy(&id[i], &v, 8);
  }
  // Marks the id as a random (version 4) UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10, so AB turns into 4B and FF into BF.
  id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);
  return id;
}

uint64_t Module::LogLocked(json entry) {
  entry["seq"] = ++seq_;
  entry["timeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  // first_seq_ is the number of the front entry, from which EntryLocked counts. seq_ goes on
  // rising after the log is cleared, so an old number cannot hit a new entry.
  if (log_.empty()) first_seq_ = seq_;
  log_.push_back(std::move(entry));
  while (log_.size() > kMaxLog) {
    log_.pop_front();
    ++first_seq_;
  }
  return seq_;
}

json* Module::EntryLocked(uint64_t seq) {
  // With first_seq_ 5 and three entries, seq 7 gives index 2 and seq 8 gives null. Testing seq <
  // first_seq_ first keeps the unsigned difference from wrapping. The pointer is good only until
  // the log changes, so callers look it up again after an unlock.
  if (log_.empty() || seq < first_seq_ || seq - first_seq_ >= log_.size()) return nullptr;
  return &log_[seq - first_seq_];
}

void Module::OfferLocked(std::string bytes, Clock::time_point due, uint64_t log_seq) {
  offers_.push_back(Offer{std::move(bytes), due, log_seq});
}

bool Module::ReadableLocked(Clock::time_point now) const {
  if (current_) return true;
  // Only the front counts: a request not yet due holds back those queued behind it, so the order
  // is kept.
  return !offers_.empty() && offers_.front().due <= now;
}

void Module::SetReadableNotifier(std::function<void()> notify) {
  std::lock_guard lk(mu_);
  notify_ = std::move(notify);
}

void Module::Read(const ReadAsk& ask, Done done) {
  if (ask.signature.size() < 16) {
    {
      std::lock_guard lk(mu_);
      LogLocked({{"dir", "refused"}, {"path", ask.volume_path}, {"note", "no stub signature"}});
    }
    done(EIO);
    return;
  }
  if (ask.offset >= ask.file_size) {
    done(0);  // at or past the end: nothing to recall
    return;
  }
  // Cut at the end of the file: offset 90, size 20 and file size 100 give 10. The check above
  // keeps the subtraction from wrapping.
  const uint64_t len = std::min(ask.size, ask.file_size - ask.offset);
  const std::string file = ask.signature.substr(0, 16);
  const std::string fileHex = Hex(file);
  struct stat st {};
  const bool haveStat = ::stat(ask.backing_path.c_str(), &st) == 0;

  std::function<void()> notify;
  {
    std::unique_lock lk(mu_);
    FileState& fs = files_[fileHex];
    fs.volume_path = ask.volume_path;
    fs.backing_path = ask.backing_path;
    fs.size = ask.file_size;
    // A recalled file has its data in the backing file, so the read can go ahead without the
    // daemon.
    if (fs.recalled) {
      lk.unlock();
      done(0);
      return;
    }
    const bool first = !fs.in_recall;
    std::string misc;
    // Only the request that opens a recall carries the rest of the signature, behind eight zero
    // bytes; further reads during the same recall send no misc data.
    if (first) misc = std::string(8, '\0') + ask.signature.substr(16);
    if (misc.size() > kMaxMisc) {
      LogLocked({{"dir", "refused"}, {"fileid", UuidText(file)}, {"note", "stub signature too long"}});
      lk.unlock();
      done(EIO);
      return;
    }
    if (first) {
      fs.in_recall = true;
      // Taken as the recall opens, because writing chunks changes the file's modification time and
      // EndStub needs the stub's own.
      if (haveStat) fs.stub_mtime = st.st_mtim;
    }
    const std::string req = NewId();
    std::string bytes = Request(file, req, ask.offset, len, misc.size(), misc);
    const auto now = Clock::now();
    const uint64_t seq = LogLocked({{"dir", "request"},
                                    {"fileid", UuidText(file)},
                                    {"reqid", UuidText(req)},
                                    {"offset", ask.offset},
                                    {"len", len},
                                    {"miscLen", misc.size()},
                                    {"first", first},
                                    {"size", bytes.size()},
                                    {"hex", Hex(bytes.substr(0, kLoggedBytes))},
                                    {"taken", false}});
    // The read waits here for a reply, the end of the recall, the closing of the device or its
    // deadline. Whichever comes first removes the entry and calls done, so it runs once.
    pending_[Hex(req)] = Pending{fileHex, std::move(done), now + read_timeout_, seq};
    OfferLocked(std::move(bytes), now + request_delay_, seq);
    // A delayed request is not readable yet; Tick announces it when it is due.
    if (ReadableLocked(now)) notify = notify_;
  }
  if (notify) notify();
}

bool Module::Readable() {
  std::lock_guard lk(mu_);
  return ReadableLocked(Clock::now());
}

size_t Module::DeviceRead(char* buf, size_t size) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  auto markTaken = [&] {
    if (json* e = EntryLocked(current_->log_seq)) {
      (*e)["taken"] = true;
      (*e)["takenMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    }
    current_.reset();
  };
  if (!current_) {
    if (offers_.empty() || offers_.front().due > now) return 0;
    current_ = std::move(offers_.front());
    offers_.pop_front();
    current_pos_ = 0;
    current_delivered_ = false;
  }
  // Each request shorter than kMaxRequest ends with a read of 0 bytes, like a file. With split_ at
  // 40, such a request of 100 bytes comes as 40, 40, 20 and 0, and it is marked as taken at that
  // last read.
  if (current_delivered_) {
    markTaken();  // this read ends the request
    return 0;
  }
  size_t n = std::min(size, current_->bytes.size() - current_pos_);
  if (split_ != 0) n = std::min(n, split_);
  std::memcpy(buf, current_->bytes.data() + current_pos_, n);
  current_pos_ += n;
  if (current_pos_ == current_->bytes.size()) {
    if (current_->bytes.size() >= kMaxRequest) {
      markTaken();  // it filled the reader's buffer: no further read comes for it
    } else {
      current_delivered_ = true;
    }
  }
  return n;
}

void Module::ReaderClosed() {
  std::vector<Finish> finish;
  {
    std::lock_guard lk(mu_);
    if (current_) {
      if (current_delivered_) {
        if (json* e = EntryLocked(current_->log_seq)) (*e)["taken"] = true;
      } else {
        // Read only in part: it goes back to the front, so the next reader gets it from its first
        // byte, unless it is withdrawn below.
        offers_.push_front(std::move(*current_));
      }
      current_.reset();
    }
    // The daemon let go of the device: the recalls it served are over. Every
    // read waiting for it fails (its request, if not yet taken, is withdrawn)
    // and every file leaves recall, so its next read starts a new one.
    std::set<uint64_t> failed;
    for (auto& [req, p] : pending_) {
      failed.insert(p.log_seq);
      if (json* r = EntryLocked(p.log_seq)) (*r)["readStatus"] = "device closed";
      finish.push_back(Finish{std::move(p.done), EIO});
    }
    pending_.clear();
    // Injected requests belong to no waiting read and stay queued.
    std::erase_if(offers_, [&](const Offer& o) { return failed.count(o.log_seq) != 0; });
    for (auto& [hex, fs] : files_) fs.in_recall = false;
  }
  for (Finish& f : finish) f.done(f.err);
}

uint64_t Module::OpenWriter() {
  std::lock_guard lk(mu_);
  const uint64_t h = next_writer_++;
  writers_[h] = Writer{};
  return h;
}

std::optional<Module::FaultRule> Module::TakeFaultLocked(uint64_t funid, const std::string& kind) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind || (it->funid != 0 && it->funid != funid)) continue;
    // Copied first, since the rule may be erased on its last use. A funid of 0 in a rule matches
    // every record, and a times value of 0 or less is never used up.
    FaultRule f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

long Module::DeviceWrite(uint64_t handle, const char* buf, size_t size) {
  std::string rec;
  uint64_t idx = 0;
  long delay_ms = 0;
  int forced = 0;
  bool drop = false;
  {
    std::lock_guard lk(mu_);
    auto it = writers_.find(handle);
    if (it == writers_.end()) return -EBADF;
    Writer& w = it->second;
    ++w.writes;
    if (w.done) {
      LogLocked({{"dir", "reply"}, {"note", "bytes past the end of a record"}, {"size", size}, {"result", EINVAL}});
      return -EINVAL;
    }
    w.bytes.append(buf, size);
    const size_t want = ExpectedLength(w.bytes);
    // Still incomplete: the piece is accepted and the record goes on with the next write. A 4 MiB
    // chunk arriving in pieces of 1 MiB needs at least five writes, as the header comes on top.
    if (want == 0 || (want != SIZE_MAX && w.bytes.size() < want)) return static_cast<long>(size);
    w.done = true;
    json entry = {{"dir", "reply"},
                  {"size", w.bytes.size()},
                  {"writes", w.writes},
                  {"hex", Hex(w.bytes.substr(0, kLoggedBytes))}};
    if (want == SIZE_MAX) {
      entry["funid"] = Get64(w.bytes, 0);
      entry["note"] = "not a record";
      entry["result"] = EINVAL;
      LogLocked(std::move(entry));
      return -EINVAL;
    }
    if (w.bytes.size() > want) {
      entry["note"] = "bytes past the end of the record";
      entry["result"] = EINVAL;
      LogLocked(std::move(entry));
      return -EINVAL;
    }
    rec = std::move(w.bytes);
    w.bytes.clear();
    const uint64_t funid = Get64(rec, 0);
    entry["funid"] = funid;
    entry["fileid"] = UuidText(rec.substr(8, 16));
    if (funid == 2) entry["reqid"] = UuidText(rec.substr(24, 16));
    if (funid == 2 || funid == 3) entry["status"] = Get32s(rec, 56);
    idx = LogLocked(std::move(entry));
    json& e = *EntryLocked(idx);
    // At most one fault is used per record, tried in this order, even if several rules match.
    if (auto f = TakeFaultLocked(funid, "writeError")) {
      forced = f->err;
      e["note"] = "write error by fault";
    } else if (TakeFaultLocked(funid, "drop")) {
      drop = true;
      e["note"] = "dropped by fault";
    } else if (auto d = TakeFaultLocked(funid, "delay")) {
      delay_ms = d->ms;
    }
    if (forced != 0 || drop) e["result"] = forced;
  }
  if (forced != 0) return -forced;
  // The writer sees success although nothing was done, so a read waiting for this reply goes on
  // waiting.
  if (drop) return static_cast<long>(size);
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

  // The record is whole: act on it.
  const uint64_t funid = Get64(rec, 0);
  const std::string file = rec.substr(8, 16), fileHex = Hex(file);
  std::vector<Finish> finish;
  int result = 0;
  std::function<int()> io;  // work on files, done without the lock
  {
    std::lock_guard lk(mu_);
    // Takes the notes when the entry has left the log while the lock was free.
    json scratch;
    json* ep = EntryLocked(idx);
    json& e = ep != nullptr ? *ep : scratch;
    auto fit = files_.find(fileHex);
    switch (funid) {
      case 1:
      case 4: {
        const uint64_t off = Get64(rec, 40), len = Get64(rec, 48), misc = Get64(rec, 60);
        e["offset"] = off;
        e["len"] = len;
        e["miscLen"] = misc;
        if (funid == 1) e["dataSha256"] = Sha256Hex(rec.data() + kHeaderSize, rec.size() - kHeaderSize);
        if (misc != len) {
          e["note"] = "miscDatalen differs from LenToWrite";
          result = EINVAL;
          break;
        }
        if (funid == 4) break;
        if (fit == files_.end()) {
          e["note"] = "chunk of a file in no recall";
          break;
        }
        const FileState& fs = fit->second;
        // Compared without adding off and len, which could overflow: size 100, off 90 and len 20
        // fail because 20 is more than the 10 left.
        if (off > fs.size || len > fs.size - off) {
          e["note"] = "chunk outside the file";
          result = EINVAL;
          break;
        }
        io = [path = fs.backing_path, &rec, off, len] { return WriteAt(path, rec.data() + kHeaderSize, len, off); };
        break;
      }
      case 2: {
        const std::string req = rec.substr(24, 16);
        const int32_t status = Get32s(rec, 56);
        auto pit = pending_.find(Hex(req));
        // Also the case of a reply that comes after its read timed out or was answered; it is
        // logged and accepted without an error.
        if (pit == pending_.end()) {
          e["note"] = "no read waits for this request";
          break;
        }
        finish.push_back(Finish{std::move(pit->second.done), status == 0 ? 0 : EIO});
        if (json* r = EntryLocked(pit->second.log_seq)) (*r)["readStatus"] = status;
        pending_.erase(pit);
        break;
      }
      case 3: {
        const int32_t status = Get32s(rec, 56);
        e["miscLen"] = Get64(rec, 60);
        e["modTime"] = Get64(rec, 68);
        if (Get64(rec, 60) != 80) {
          e["note"] = "MiscDataLen is not 80";
          result = EINVAL;
          break;
        }
        if (fit == files_.end() || !fit->second.in_recall) {
          e["note"] = "file in no recall";
          break;
        }
        if (status == 0) {
          // Ending the stub goes through the volume, whose path lookups may
          // wait for reads of the file that wait for replies: it runs on the
          // module's own thread, never inside a device write.
          const FileState fs = fit->second;
          // The job gets copies, because rec and the entry in files_ may be gone when it runs.
          jobs_.push_back([this, idx, fs, mod = Get64(rec, 68), modifier = rec.substr(76, 72)] {
            const int err = EndStub(fs.volume_path, fs.backing_path, mod, modifier, fs.stub_mtime);
            std::lock_guard lk(mu_);
            if (json* e = EntryLocked(idx)) (*e)["stubEnded"] = err == 0 ? "yes" : std::strerror(err);
          });
          jobs_cv_.notify_one();
        }
        break;
      }
    }
  }
  if (result == 0 && io) result = io();
  {
    std::lock_guard lk(mu_);
    if (json* e = EntryLocked(idx)) (*e)["result"] = result;
    if (funid == 3 && result == 0) {
      // Looked up again: the lock was free since the last lookup, and a reset may have cleared
      // files_.
      auto fit = files_.find(fileHex);
      if (fit != files_.end() && fit->second.in_recall) {
        const bool ok = Get32s(rec, 56) == 0;
        // A failed recall leaves both flags false, so the next read starts a new one and sends the
        // signature again; a successful one lets later reads through at once.
        fit->second.in_recall = false;
        fit->second.recalled = ok;
        // Reads still waiting on this file end with it.
        for (auto it = pending_.begin(); it != pending_.end();) {
          if (it->second.file != fileHex) {
            ++it;
            continue;
          }
          if (json* r = EntryLocked(it->second.log_seq)) (*r)["readStatus"] = ok ? "file recalled" : "file failed";
          finish.push_back(Finish{std::move(it->second.done), ok ? 0 : EIO});
          it = pending_.erase(it);
        }
      }
    }
  }
  for (Finish& f : finish) f.done(f.err);
  // Earlier pieces of the record already returned success, so an error in it shows up on the write
  // that completes it.
  return result != 0 ? -result : static_cast<long>(size);
}

void Module::CloseWriter(uint64_t handle) {
  std::lock_guard lk(mu_);
  auto it = writers_.find(handle);
  if (it == writers_.end()) return;
  if (!it->second.bytes.empty()) {
    LogLocked({{"dir", "reply"},
               {"note", "handle closed inside a record"},
               {"size", it->second.bytes.size()},
               {"writes", it->second.writes},
               {"hex", Hex(it->second.bytes.substr(0, kLoggedBytes))}});
  }
  writers_.erase(it);
}

void Module::Tick() {
  std::vector<Finish> finish;
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      // Only the waiting read ends: its request, if still queued, can be taken later, and the
      // reply then finds no read.
      if (json* r = EntryLocked(it->second.log_seq)) (*r)["readStatus"] = "timed out";
      finish.push_back(Finish{std::move(it->second.done), EIO});
      it = pending_.erase(it);
    }
    // Repeated at each tick while a due request has not been started on, which covers requests
    // queued with a delay.
    if (!current_ && !offers_.empty() && offers_.front().due <= now) notify = notify_;
  }
  for (Finish& f : finish) f.done(f.err);
  if (notify) notify();
}

std::string Module::Control(const std::string& request) {
  const json cmd = json::parse(request, nullptr, false);
  json reply;
  bool notify = false;
  std::function<void()> notifier;
  {
    std::lock_guard lk(mu_);
    if (cmd.is_discarded() || !cmd.is_object()) {
      reply = {{"ok", false}, {"error", "not a JSON object"}};
    } else {
      reply = ControlLocked(cmd, notify);
    }
    if (notify) notifier = notify_;
  }
  if (notifier) notifier();
  return reply.dump();
}

json Module::ControlLocked(const json& cmd, bool& notify) {
  const std::string op = cmd.value("op", "");
  json ok = {{"ok", true}};
  if (op == "log") {
    json records = json::array();
    for (const json& e : log_) records.push_back(e);
    ok["records"] = std::move(records);
    return ok;
  }
  if (op == "clear") {
    log_.clear();
    return ok;
  }
  // Waiting reads, queued requests and open writers are kept; the settings, faults, log and file
  // states go back to the start.
  if (op == "reset") {
    log_.clear();
    faults_.clear();
    files_.clear();
    split_ = 0;
    read_timeout_ = std::chrono::milliseconds(120000);
    request_delay_ = std::chrono::milliseconds(0);
    return ok;
  }
  if (op == "set") {
    // A split of 0 turns splitting off. New times apply to later requests, since each one stores
    // its own deadline and due time when it is queued.
    if (cmd.contains("split")) split_ = cmd["split"].get<size_t>();
    if (cmd.contains("readTimeoutMs")) read_timeout_ = std::chrono::milliseconds(cmd["readTimeoutMs"].get<long>());
    if (cmd.contains("requestDelayMs")) {
      request_delay_ = std::chrono::milliseconds(cmd["requestDelayMs"].get<long>());
    }
    return ok;
  }
  if (op == "fault") {
    FaultRule f;
    // The defaults make a rule for a single use on the next record of any type, with errno 5
    // (EIO).
    f.funid = cmd.value("funid", uint64_t{0});
    f.kind = cmd.value("kind", "");
    f.err = cmd.value("errno", 5);
    f.ms = cmd.value("ms", 0L);
    f.times = cmd.value("times", 1);
    if (f.kind != "drop" && f.kind != "writeError" && f.kind != "delay") {
      return {{"ok", false}, {"error", "kind is one of drop, writeError, delay"}};
    }
    faults_.push_back(f);
    return ok;
  }
  if (op == "inject") {
    std::string bytes;
    if (cmd.contains("hex")) {
      if (!Unhex(cmd["hex"].get<std::string>(), bytes)) return {{"ok", false}, {"error", "hex is not hex"}};
    } else {
      std::string file, req, misc, extra;
      if (!ParseUuid(cmd.value("fileid", ""), file)) return {{"ok", false}, {"error", "fileid is not a UUID"}};
      if (cmd.contains("reqid")) {
        if (!ParseUuid(cmd["reqid"].get<std::string>(), req)) return {{"ok", false}, {"error", "reqid is not a UUID"}};
      } else {
        req = NewId();
      }
      if (!Unhex(cmd.value("misc", ""), misc) || !Unhex(cmd.value("extra", ""), extra)) {
        return {{"ok", false}, {"error", "misc or extra is not hex"}};
      }
      // miscLen, funid and extra can be set at odds with the real data, so a test can offer
      // malformed requests. No pending entry is made, so a reply to an injected request finds no
      // waiting read.
      bytes = Request(file, req, cmd.value("offset", uint64_t{0}), cmd.value("len", uint64_t{0}),
                      cmd.value("miscLen", uint64_t{misc.size()}), misc, cmd.value("funid", uint64_t{1})) +
              extra;
    }
    json entry = {{"dir", "request"},
                  {"injected", true},
                  {"size", bytes.size()},
                  {"hex", Hex(bytes.substr(0, kLoggedBytes))},
                  {"taken", false}};
    if (bytes.size() >= 40) {
      entry["fileid"] = UuidText(bytes.substr(8, 16));
      entry["reqid"] = UuidText(bytes.substr(24, 16));
    }
    const std::string reqid = entry.value("reqid", "");
    const uint64_t seq = LogLocked(std::move(entry));
    const auto now = Clock::now();
    OfferLocked(std::move(bytes), now + request_delay_, seq);
    notify = ReadableLocked(now);
    ok["reqid"] = reqid;
    return ok;
  }
  if (op == "state") {
    json files = json::array();
    for (const auto& [id, fs] : files_) {
      std::string b;
      Unhex(id, b);
      files.push_back({{"fileid", UuidText(b)}, {"inRecall", fs.in_recall}, {"recalled", fs.recalled}});
    }
    ok["files"] = files;
    ok["offered"] = offers_.size() + (current_ ? 1 : 0);
    ok["waitingReads"] = pending_.size();
    ok["openWriters"] = writers_.size();
    return ok;
  }
  return {{"ok", false}, {"error", "unknown op " + op}};
}

}  // namespace doredor
