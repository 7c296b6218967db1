/*
 * Opens the diagnostics port and shuts it down again. Start checks the address, picks the given
 * RPC server or builds a small one of its own, and hands it the page table; the pages and the
 * listener share one State, through which Stop tells a running profile to end before the server
 * closes.
 */
#include "wire/diag/diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "wire/diag/pages.h"
#include "wire/rpc/conn.h"
#include "wire/rpc/server.h"

namespace diag {

bool IsLoopbackHost(const std::string& h) {
  std::string host = h;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

errs::error Listener::Start(const std::string& addr, Options opts, std::unique_ptr<Listener>* out) {
  std::string host, port;
  if (!rpc::SplitHostPort(addr, &host, &port)) return errs::New("diagnostics listener: missing port in \"" + addr + "\"");
  if (!IsLoopbackHost(host))
    return errs::New("diagnostics listener: \"" + addr + "\" is not a loopback address; it serves on loopback only");
  // The name is not looked up: a hosts file could point it elsewhere.
  const std::string bindAddr = host == "localhost" ? "127.0.0.1:" + port : addr;

  std::unique_ptr<Listener> l(new Listener());
  l->state_ = std::make_shared<State>();
  l->state_->program = opts.program;
  if (opts.rpc) {
    l->server_ = opts.rpc;
  } else {
    rpc::ServerOptions so;
    so.rpc_paths = false;
    so.max_connections = 16;
    so.max_calls = 1;
    l->own_ = std::make_unique<rpc::Server>(so);
    l->server_ = l->own_.get();
  }
  if (errs::error err = l->server_->Listen(bindAddr, &l->port_, MakePages(l->state_))) return err;
  if (l->own_) l->own_->Serve();
  *out = std::move(l);
  return nullptr;
}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    // Set under the mutex, so a profile about to wait cannot miss the change.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();  // a profile in progress ends now
  if (own_) {
    // A given RPC server belongs to the caller: only this port is closed on it.
    own_->Stop();
  } else {
    server_->CloseListener(port_);
  }
}

}  // namespace diag
