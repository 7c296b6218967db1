// The agent's local peers besides the Quarn server:
//
//  - the Wirro server tells the agent when volumes and cluster resources come
//    online or go offline, on the agent's event socket (EventServer); volume
//    events go into the volume event cache and, like resource-online events,
//    on to quarnscanner's RPC service; a resource that comes online is
//    registered with the Quarn server;
//  - the agent asks the Wirro server to add or remove a tier
//    (SendEventToWirro) and the CIFS server to pair or unpair one
//    (SendCifsRequest).
//
// Binary records are packed and little-endian. Names are copied into fixed
// byte arrays: at most the array's length, the rest zero, no terminator when
// the name fills the array. Socket names go through platform::SocketName, so
// a sandbox root keeps tests away from a real server's sockets.
//
// Every read and write on these sockets has a time limit (SocketLimits), and
// event and volume names are refused unless they can stand as one path
// component (platform::IsPathComponent).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/conc/bounded_queue.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "wire/gob/types.h"

namespace rpc {
class Client;
}

namespace agent {

// ---- Records ----

inline constexpr uint32_t kWirroMagic = 0xFEDCBA98;   // event heads, request heads, replies
inline constexpr uint32_t kWirroReqId = 0xDACABACA;   // Reqid of requests to the Wirro server
inline constexpr uint32_t kCifsReqId = 0xFADEBAD1;    // Reqid of requests to the CIFS server

// Event types of inputHdr.
inline constexpr uint32_t kEvResourceOnline = 1;
inline constexpr uint32_t kEvResourceOffline = 2;
inline constexpr uint32_t kEvVolumeOnline = 3;
inline constexpr uint32_t kEvVolumeOffline = 4;
inline constexpr size_t kEventHeadSize = 12;
inline constexpr uint32_t kMaxEventDataLen = 256;

// Verbs of requests to the Wirro server.
inline constexpr uint32_t kWirroAddTier = 1;
inline constexpr uint32_t kWirroRemoveTier = 2;

inline constexpr size_t kNameField = 64;
inline constexpr size_t kPathField = 4096;
inline constexpr size_t kWirroHeadSize = 24;          // Agent2WirroMessageT
inline constexpr size_t kAddTierEventSize = 8320;     // AddTierEventT
inline constexpr size_t kRemoveTierEventSize = 4232;  // RemoveTierEventT
inline constexpr size_t kCifsHeaderSize = 12;
inline constexpr size_t kCifsMsgbufSize = 8336;       // head 12 + mirl_event 8324
inline constexpr size_t kMirlEventSize = 8324;
inline constexpr size_t kReplyHeadSize = 12;          // WirroIpcResponseHeaderT, ResponseHeaderT

// inputHdr, the head of an event.
struct InputHdr {
  uint32_t EvMagic = 0;
  uint32_t EvType = 0;
  uint32_t EvDataLen = 0;
};
// Decodes the first 12 bytes of `b` (missing bytes read as zero).
InputHdr DecodeInputHdr(std::string_view b);
std::string EncodeInputHdr(const InputHdr& h);
// The 8-byte answer to an event: magic, 0.
std::string EventReply();

// Agent2WirroMessageT for a payload of `payloadLen` bytes.
std::string EncodeWirroHead(uint32_t verb, uint32_t version, uint32_t payloadLen);
// AddTierEventT: both path fields carry the secondary's mount path.
std::string EncodeAddTierEvent(std::string_view primary, std::string_view secondary, std::string_view mountPath);
// RemoveTierEventT; shadowPathLen is the full length of the path, even when
// the path field holds only its first 4096 bytes.
std::string EncodeRemoveTierEvent(bool force, std::string_view primary, std::string_view secondary,
                                  std::string_view mountPath);
// WirroIpcResponseHeaderT and ResponseHeaderT (the same layout).
struct ReplyHead {
  uint32_t IpcSig = 0;
  uint32_t RepSize = 0;
  int32_t Err = 0;
};
// False when `b` holds fewer than 12 bytes.
bool DecodeReplyHead(std::string_view b, ReplyHead* h);
std::string EncodeReplyHead(const ReplyHead& h);

// mirl_event commands.
inline constexpr uint32_t kCifsPair = 0;
inline constexpr uint32_t kCifsUnpair = 1;
// The CIFS request: its 12-byte header and its 8336-byte msgbuf. The paths
// are the secondary's mount path when pairing and zero when unpairing.
std::string EncodeCifsHeader();
std::string EncodeCifsMsgbuf(uint32_t cmd, std::string_view primary, std::string_view secondary,
                             std::string_view mountPath);

// ---- Limits (tests shorten them) ----

struct SocketLimits {
  // Each read or write of an event connection.
  std::chrono::milliseconds eventIo{5000};
  // Each read or write of a request to the Wirro or CIFS server.
  std::chrono::milliseconds requestIo{60000};
  // Each read or write of a call to quarnscanner.
  std::chrono::milliseconds scannerIo{120000};
  // Event connections being read at once; more wait for a reader.
  int eventReaders = 4;
  // Accepted connections waiting for a reader; beyond this they are closed.
  size_t eventBacklog = 64;
};
SocketLimits Limits();
void SetLimits(const SocketLimits& limits);

// ---- Requests to the Wirro and CIFS servers ----

// Sends one request (head, then payload) to the Wirro server and judges its
// reply: errors "Invalid reply length from Wirro" (under 12 bytes) and
// "Wirro request failed for msg" (Err not 0), or the transport's error.
errs::error SendEventToWirro(uint32_t verb, uint32_t version, std::string_view payload);

// Removes the pairing of primary and secondary at the Wirro server (verb 2).
errs::error RemovePairFromWirro(const std::string& primary, const std::string& secondary, bool force);

// Outcome of one CIFS exchange. `err` is a connection, write, read or
// decoding failure. A reply that is too short or says Err != 0 is no
// failure: `accepted` then stays false.
struct CifsOutcome {
  errs::error err;
  bool accepted = false;
};
// One exchange with the CIFS server from the client path, which is removed
// afterwards whatever the outcome. Exchanges of this process run one at a
// time: they share the client path.
CifsOutcome SendCifsRequest(uint32_t cmd, const std::string& primary, const std::string& secondary,
                            const std::string& mountPath);

// ---- Notifications to quarnscanner ----

struct VolumeOfflineReq {
  std::string Volume;
  bool Online = false;
  gofmt::Value GoValue() const {
    return gofmt::Value::Record("agent.VolumeOfflineReq",
                                {{"Volume", gofmt::Value::String(Volume)}, {"Online", gofmt::Value::Bool(Online)}});
  }
};
GOB_RECORD(VolumeOfflineReq, "VolumeOfflineReq", gob::F("Volume", &VolumeOfflineReq::Volume),
           gob::F("Online", &VolumeOfflineReq::Online))

struct PoolStateReq {
  std::string Resname;
  bool Online = false;
  gofmt::Value GoValue() const {
    return gofmt::Value::Record("agent.PoolStateReq",
                                {{"Resname", gofmt::Value::String(Resname)}, {"Online", gofmt::Value::Bool(Online)}});
  }
};
GOB_RECORD(PoolStateReq, "PoolStateReq", gob::F("Resname", &PoolStateReq::Resname),
           gob::F("Online", &PoolStateReq::Online))

// The scanner's RPC address: "localhost:65000"; QUARN_SCANNER_RPC_PORT gives
// another port (tests).
std::string ScannerRPCAddress();
// Connects to the scanner's RPC service.
std::pair<std::unique_ptr<rpc::Client>, errs::error> InitScannerRPCClient();
// One connection per call, no retry; failures are logged and returned as
// ErrInternalError records wrapping the cause.
errs::error NotifyScannerOnVolumeStateChange(const std::string& volume, bool online);
errs::error NotifyScannerOnPoolStateChange(const std::string& resource, bool online);

// ---- Events from the Wirro server ----

// Volume event cache writes (engine::SetVolumeEvent with 0x5678 / 0x1234).
void OnVolumeOnline(const std::string& volume);
void OnVolumeOffline(const std::string& volume);

// What an event sets in motion besides the cache (tests replace them).
struct EventActions {
  std::function<errs::error(const std::string&, bool)> notifyVolume;  // NotifyScannerOnVolumeStateChange
  std::function<errs::error(const std::string&, bool)> notifyPool;    // NotifyScannerOnPoolStateChange
  std::function<errs::error(const std::string&)> registerResource;     // RegisterResourceWithVorn
};
// Fields left empty keep their defaults.
void SetEventActions(EventActions actions);

// Reads one event from the connected socket `fd`, acts on it and answers it
// with the 8-byte reply. Rejected or unreadable events get no reply. The
// caller closes `fd`.
void ReadAndProcessEvent(int fd);

// The event server: accepts connections, checks that each peer runs as root
// (a peer whose credentials cannot be read is not served either) and hands
// the connection to one of a few readers, so a peer that stalls holds up only
// its own reader until the read time limit drops it. Events are acted on one
// at a time, in the order their reads complete.
class EventServer {
 public:
  // Reads the peer's user and group ids of a connection; false when they
  // cannot be read. The default asks the socket (SO_PEERCRED).
  using CredentialReader = std::function<bool(int fd, uint32_t* uid, uint32_t* gid)>;

  explicit EventServer(CredentialReader readCredentials = {});
  ~EventServer();  // Stop()
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Listens on the socket `name` ("@..." abstract, as platform::SocketName
  // gives it). The error of the failing call.
  errs::error Listen(const std::string& name);
  // Starts the accepting task and the readers; returns at once.
  void Start();
  // Ends accepting and the readers; waits for them. Safe to call twice.
  void Stop();

 private:
  void AcceptLoop(std::stop_token st);
  void ReaderLoop(std::stop_token st);

  CredentialReader read_credentials_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accepting task's wait
  std::unique_ptr<conc::BoundedQueue<int>> pending_;
  std::vector<std::jthread> readers_;
  std::jthread acceptor_;
};

// The agent's event server on "@/tmp/.wirro2agent" (start-up): listens, and
// serves from tasks of its own for the rest of the process. A listen failure
// is logged and returned; the agent then runs on without events.
errs::error ipcserv_wirro();

}  // namespace agent
