#include "recalld/startup/service.h"

#include <signal.h>

#include <functional>
#include <utility>

#include "foundation/daemonkit/daemonkit.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "wire/rpc/peers.h"

namespace recalld {
namespace {

constexpr const char* kService = "Handler";

int Pending(const pool::WorkerPool* p) { return p != nullptr ? p->GetPendingTaskCount() : 0; }

gofmt::Value RespValue(const GetPendingTaskResp& r) {
  return gofmt::Value::Record("recalld.GetPendingTaskResp",
                              {{"RecallPending", gofmt::ToValue(r.RecallPending)},
                               {"RecallPriorityPending", gofmt::ToValue(r.RecallPriorityPending)},
                               {"OtherPending", gofmt::ToValue(r.OtherPending)}});
}

}  // namespace

errs::error GetPendingTaskCount(const Pools& pools, GetPendingTaskResp* resp) {
  const int recall = Pending(pools.Recall);
  const int priority = Pending(pools.PriorityFileRecall);
  const int other = Pending(pools.ChunkWrite) + Pending(pools.MiscWorker);
  qlog::Infof("Received request for pending task count %d %d %d", recall, priority, other);
  resp->RecallPending = recall;
  resp->RecallPriorityPending = priority;
  resp->OtherPending = other;
  qlog::Infof("Resp for pending task count is %v ", RespValue(*resp));
  return nullptr;
}

errs::error RegisterHandler(rpc::Server& srv, const Pools& pools) {
  return srv.Register<GetPendingTaskReq, GetPendingTaskResp>(
      kService, "GetPendingTaskCount",
      [pools](const GetPendingTaskReq&, GetPendingTaskResp* resp) { return GetPendingTaskCount(pools, resp); });
}

Service::Service(std::shared_ptr<Runtime> rt, const RecallFlags& flags)
    : rt_(std::move(rt)), flags_(flags), recall_(pool::NewWorkerPool(static_cast<int>(flags.ndownload))),
      priority_(pool::NewWorkerPool(static_cast<int>(flags.npriority))),
      write_(pool::NewWorkerPool(static_cast<int>(flags.nwrite))),
      misc_(pool::NewWorkerPool(static_cast<int>(flags.nmisc))) {
  rt_->pools = {recall_.get(), priority_.get(), write_.get(), misc_.get()};
  rpc_.SetPeerAdmission(&rpc::AdmitPeer);
}

Service::~Service() {
  Stop();
  if (signalTask_.joinable()) {
    signalTask_.request_stop();
    signalTask_.join();
  }
  for (auto* p : {recall_.get(), write_.get(), priority_.get(), misc_.get()}) p->Stop();
  if (janitor_) janitor_->Stop();
  reader_.reset();
  if (rt_->timers) rt_->timers->Stop();
  proc_.reset();  // waits for the coordinators, which end once their tasks are refused
  rpc_.Stop();
}

errs::error Service::Start(std::shared_ptr<acfg::DoneQueue> done, const ServiceOptions& opts) {
  if (started_.exchange(true)) return errs::New("Recall processing already started");
  qlog::Debugf("Starting recall");
  qlog::Debugf("Starting recall processing with %d, %d, %d, %d workers", flags_.ndownload, flags_.npriority,
               flags_.nwrite, flags_.nmisc);
  recall_->Do(kPoolRecall);
  priority_->Do(kPoolPriority);
  write_->Do(kPoolChunkWrite);
  misc_->Do(kPoolMisc);

  setUpRPCServer(opts.rpcAddr);
  RequestListner(std::move(done), opts.catchSignals);

  // The request in hand is done; running tasks finish, waiting ones are dropped.
  for (auto* p : {recall_.get(), write_.get(), priority_.get(), misc_.get()}) p->Stop();
  // Only now let go of the device: the replies of the tasks that ran to the
  // end have reached it.
  reader_.reset();
  return nullptr;
}

void Service::setUpRPCServer(const std::string& addr) {
  if (errs::error err = RegisterHandler(rpc_, rt_->pools)) {
    qlog::Error("Unable to register handler to rpc server.");
    qlog::Debugf("Registration error: %v", err);
    return;
  }
  uint16_t bound = 0;
  // Without a listener the service does not serve at all.
  if (errs::error err = rpc_.Listen(addr, &bound)) {
    qlog::Info("Listening errors ", err);
    return;
  }
  rpcPort_ = bound;
  qlog::Infof("Starting RPC server in port no %d", bound);
  rpc_.Serve();
}

void Service::SigHandler() {
  daemonkit::CatchStopSignals();
  signalTask_ = std::jthread([this](std::stop_token st) {
    const int sig = daemonkit::WaitForStopSignal(st);
    if (sig == 0) return;
    // SIGTERM (a service manager's stop) takes the same ordered way as SIGINT.
    if (sig == SIGINT) {
      qlog::Debugf("Received Interrupt signal");
    } else {
      qlog::Debugf("Received Terminate signal");
    }
    listenerStop_.request_stop();
  });
}

void Service::RequestListner(std::shared_ptr<acfg::DoneQueue> done, bool catchSignals) {
  (void)done;  // nothing closes it: the janitor and the reader run for the life of the process
  qlog::Debugf("RequestListner");
  if (catchSignals) SigHandler();
  fm_ = std::make_shared<FileMap>();
  janitor_ = std::make_unique<Janitor>(fm_, rt_);
  janitor_->Start();
  proc_ = std::make_unique<RequestProcessor>(rt_, fm_);
  reader_ = RequestReaderStart(rt_);
  if (!reader_) return;  // the process ends (rt->exit); a test's exit hook returns
  auto requests = reader_->Requests();
  serving_ = true;
  const std::stop_token stop = listenerStop_.get_token();
  while (auto req = requests->Receive(stop)) {
    proc_->RequestMux(static_cast<size_t>(req->Len), req->DataPtr.bytes());
  }  // each request's buffer goes back to its pool here
  serving_ = false;
}

}  // namespace recalld
