/*
 * Sends RPC requests over one connection and hands the answers back to the threads that wait for
 * them. DialHTTP connects, performs the CONNECT exchange and only then starts the reader thread.
 * CallObject registers a Pending entry under a sequence number, writes the request and blocks on a
 * future, which ReadLoop completes. Whoever removes an entry from pending_ under mu_ alone decides
 * how that call ends, so a promise is set at most once. Where both locks are held, send_mu_ is
 * taken before mu_.
 */
#include "wire/rpc/client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "wire/rpc/head.h"

namespace rpc {

Client::Client(int fd) : conn_(fd) {}

Client::~Client() { Close(); }

errs::error Client::DialHTTP(const std::string& addr, std::unique_ptr<Client>* out) {
  return DialHTTP(addr, out, std::chrono::milliseconds(0));
}

errs::error Client::DialHTTP(const std::string& addr, std::unique_ptr<Client>* out,
                             std::chrono::milliseconds io_limit) {
  int fd = -1;
  if (errs::error err = Dial(addr, &fd)) return err;
  if (io_limit.count() > 0) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A read or write that runs out of time fails, and Conn
    // reports it as a connection error.
    tv.tv_sec = static_cast<time_t>(io_limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((io_limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // From here the client owns fd, so the early returns below close the socket.
  std::unique_ptr<Client> c(new Client(fd));
  auto fail = [&](const std::string& why) { return errs::New("dial-http tcp " + addr + ": " + why); };
  if (errs::error err = c->conn_.WriteAll(std::string("CONNECT ") + kRpcPath + " HTTP/1.0\n\n")) return err;
  std::string head;
  if (errs::error err = c->conn_.ReadHead(size_t{1} << 20, &head)) return fail(err.Error());
  // The status is what follows the protocol on the first line.
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.0 200 Connected to Go RPC" gives the status "200 Connected to Go RPC", which must
  // match kConnected in full.
  const size_t sp = line.find(' ');
  const std::string status = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (line.compare(0, 5, "HTTP/") != 0 || status.empty()) return fail("malformed HTTP response \"" + line + "\"");
  if (status != kConnected) return fail("unexpected HTTP response: " + status);
  Client* raw = c.get();
  // Started last, because until now this thread was reading conn_ itself. The raw pointer stays
  // good when the unique_ptr moves, since the Client object does not.
  c->reader_ = std::jthread([raw] { raw->ReadLoop(); });
  *out = std::move(c);
  return nullptr;
}

errs::error Client::CallObject(const std::string& service_method, const gob::TypeInfo& arg_type, const void* arg,
                               const gob::TypeInfo& reply_type, void* reply) {
  auto p = std::make_shared<Pending>();
  p->type = &reply_type;
  p->reply = reply;
  std::future<errs::error> answer = p->done.get_future();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under the same lock as the insertion. FailAll sets failed_ and empties pending_ under
    // it too, so a call is either refused here or failed there, and cannot be left waiting.
    // Registering before sending also means the answer cannot arrive ahead of its entry.
    if (closing_ || failed_) return errs::New(kErrShutdown);
    seq = seq_++;
    pending_[seq] = p;
  }
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    const gob::Encoder::Mark mark = enc_.Checkpoint();
    errs::error err = enc_.Encode(Request{service_method, seq});
    if (!err) err = enc_.EncodeObject(arg_type, arg);
    if (err) {  // nothing of this call goes out
      enc_.RollbackTo(mark);
      std::lock_guard<std::mutex> l(mu_);
      pending_.erase(seq);
      return err;
    }
    err = conn_.WriteAll(enc_.Pieces());
    enc_.ClearOutput();
    if (err) {
      bool mine;
      {
        std::lock_guard<std::mutex> l(mu_);
        // If the entry is gone, the reader has taken it and will complete the promise, so the
        // result comes from the future below. If it was still there, nobody else will touch
        // `reply` and the write error can be returned.
        mine = pending_.erase(seq) > 0;
      }
      // Part of the request may have gone out, which leaves the stream unusable for further
      // requests. The shutdown also wakes the reader, which fails the other waiting calls.
      conn_.Shutdown();
      if (mine) return err;
    }
  }
  return answer.get();
}

void Client::ReadLoop() {
  gob::Decoder dec(&conn_);
  errs::error err;
  for (;;) {
    // Must be fresh for each answer: gob leaves out fields with zero values, so a reused record
    // would keep the previous Error or Seq.
    Response resp;
    if ((err = dec.Decode(&resp))) break;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(resp.Seq);
      if (it != pending_.end()) {
        p = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!p) {  // an answer nobody waits for: read past its value
      dec.Skip();
      continue;
    }
    if (!resp.Error.empty()) {
      dec.Skip();  // the placeholder
      p->done.set_value(errs::New(resp.Error));
      continue;
    }
    errs::error body = dec.DecodeObject(*p->type, p->reply);
    p->done.set_value(body ? errs::New("reading body " + body.Error()) : nullptr);
    // A value that merely does not fit the reply type fails this call alone. Only a broken stream
    // ends the loop.
    if (body && dec.StreamBroken()) {
      err = body;
      break;
    }
  }
  bool closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing = closing_;
  }
  if (closing) {
    err = errs::New(kErrShutdown);
  } else if (gob::IsEOF(err)) {
    err = errs::New("unexpected EOF");
  }
  FailAll(err);
}

void Client::FailAll(const errs::error& err) {
  std::map<uint64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) failed_ = err;
    waiting.swap(pending_);
  }
  // Completed outside the lock, so a woken caller does not run straight into a held mu_.
  for (auto& [seq, p] : waiting) p->done.set_value(err);
}

errs::error Client::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return errs::New(kErrShutdown);
    closing_ = true;
  }
  conn_.Shutdown();
  // Once the reader has ended, nothing writes to a caller's reply any more. The FailAll after it
  // covers a client whose reader was never started.
  if (reader_.joinable()) reader_.join();
  FailAll(errs::New(kErrShutdown));
  return nullptr;
}

}  // namespace rpc
