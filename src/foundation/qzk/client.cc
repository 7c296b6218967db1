#include "foundation/qzk/client.h"

#include <algorithm>

namespace qzk {

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() { Close(); }

std::vector<ACL> Client::DigestAcl() const { return {ACL{kPermAll, "digest", options_.credential.DigestId()}}; }

errs::error Client::Connect(std::stop_token st) {
  std::lock_guard lock(mu_);
  return ConnectLocked(st);
}

errs::error Client::ConnectLocked(std::stop_token st) {
  if (closed_) return errs::error(std::make_shared<const ZkError>(kConnectionLoss, "ZooKeeper connection closed"));
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  acfg::Clock& clock = options_.clock ? *options_.clock : acfg::SystemClock();
  errs::error last;
  std::shared_ptr<Conn> conn;
  for (int attempt = 0; attempt < options_.attempts && !conn; ++attempt) {
    for (const std::string& server : options_.servers) {
      auto [tls, terr] = options_.tls();
      if (terr) {
        last = terr;
        continue;
      }
      auto [c, err] = Conn::Open(server, tls, options_.conn);
      if (!err) {
        // A server on its way back can answer the session and drop the
        // connection before the authentication: that is a failed attempt
        // like any other. A refusal is final.
        err = c->AddAuth("digest", options_.credential.AuthText(), "user \"" + options_.credential.user + "\"");
        if (!err) {
          conn = std::move(c);
          break;
        }
        c->Close();
        if (ErrorCode(err) != kConnectionLoss) return err;
      }
      last = err;
    }
    if (conn) break;
    if (!clock.SleepFor(options_.pause, st)) {
      return errs::New(last.Error() + " (stopped while waiting to try again)");
    }
  }
  if (!conn) return last ? last : errs::New("no ZooKeeper server to connect to");
  conn_ = std::move(conn);
  return nullptr;
}

std::pair<std::shared_ptr<Conn>, errs::error> Client::Live(std::stop_token st) {
  std::lock_guard lock(mu_);
  if (conn_ && conn_->Alive()) return {conn_, nullptr};
  if (errs::error err = ConnectLocked(st)) return {nullptr, err};
  return {conn_, nullptr};
}

std::shared_ptr<Conn> Client::Current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::pair<bool, errs::error> Client::Exists(const std::string& path) {
  std::shared_ptr<Conn> c = Current();
  if (!c) return {false, errs::New("ZooKeeper: not connected")};
  return c->Exists(path);
}

errs::error Client::Create(const std::string& path, std::string_view data, const std::vector<ACL>& acl) {
  std::shared_ptr<Conn> c = Current();
  if (!c) return errs::New("ZooKeeper: not connected");
  return c->Create(path, data, acl);
}

Conn::Data Client::GetW(const std::string& path, std::stop_token st) {
  acfg::Clock& clock = options_.clock ? *options_.clock : acfg::SystemClock();
  // The first loss is most often the session that has just ended: the read
  // goes again at once. A server on its way back can take a new session and
  // drop it again (it is still loading, or too slow to answer in time), so
  // later losses count as failed attempts of the connection, each followed
  // by the pause, and the read is given up after as many rounds as a
  // connection has attempts.
  const int rounds = std::max(options_.attempts, 2);
  for (int round = 0;; ++round) {
    auto [c, err] = Live(st);
    if (err) {
      Conn::Data d;
      d.err = err;
      return d;
    }
    Conn::Data d = c->GetW(path);
    if (ErrorCode(d.err) != kConnectionLoss || st.stop_requested() || round + 1 >= rounds) return d;
    if (round > 0 && !clock.SleepFor(options_.pause, st)) return d;
  }
}

void Client::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) c->Close();
}

}  // namespace qzk
