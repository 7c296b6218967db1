// quarnagents: the tiering agent. Start-up lives in startup/; here the
// libraries of the program are tied together: the RPC service, the
// dispatcher and the steps its workers run.
#include <unistd.h>

#include <cstdio>

#include "agent/rpcsvc/service.h"
#include "agent/sockets/sockets.h"
#include "agent/startup/startup.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/filestatus/filestatus.h"
#include "engine/jobs/jobs.h"
#include "engine/migrate/migrate.h"
#include "engine/mirl/mirl.h"

namespace {

// Binds each kind of queued work to the engine function that carries it out. The table is built
// locally and then moved into the engine, so a step assigned after InstallSteps would have no
// effect.
void InstallAgentSteps() {
  engine::Steps steps;
  steps.MigrateJob = [](engine::JobRequest& job) { engine::MigrateFilesForVolumePath(job); };
  steps.RecallJob = [](engine::JobRequest& job) { engine::RecallFilesForVolumePath(job); };
  steps.UploadFile = [](int id, engine::WorkRequest& w) { engine::ProcessUploadWorkRequest(id, w); };
  steps.RecallFile = [](int id, engine::WorkRequest& w) { engine::ProcessRecallWorkRequest(id, w); };
  steps.UploadChunk = [](engine::ChunkRequest& c) { engine::UploadChunk(c); };
  steps.TTLCheck = [](engine::TTLRequest& t) { engine::ProcessTTLRequest(t); };
  // A step returns nothing, so the result of the removal is dropped here and the caller cannot
  // tell whether it failed.
  steps.MirlStub = [](engine::MirlFileRequest& m) {
    (void)engine::RemoveMirlStubAndRelatedData(m.File, m.RunID, m.Wg);
  };
  engine::InstallSteps(std::move(steps));
}

}  // namespace

int main(int argc, char** argv) {
  agent::StartupHooks hooks;
  hooks.installSteps = InstallAgentSteps;
  hooks.checkFlags = [] { return engine::CheckChunkSizeFlag(); };
  hooks.startDispatcher = [](engine::ShutdownChan& ch, conc::WaitGroup& wg) { engine::StartDispatcher(ch, wg); };
  hooks.closeIdleQueues = [] { engine::CloseIdleQueues(); };
  hooks.checkAndUpdateIPCConf = [](const acfg::AgtQuarnInfo& conf) { return agent::CheckAndUpdateIPCConf(conf); };
  // The return type is spelled out because a lambda without it would deduce a plain rpc::Server
  // and return a copy instead of the one shared server.
  hooks.rpcServer = []() -> rpc::Server& { return agent::AgentRPCServer(); };
  hooks.setUpRPCServer = [] { return agent::setUpRPCServer(); };
  hooks.startWirroSocket = [] { (void)agent::ipcserv_wirro(); };
  hooks.applyPeerPolicy = [](const acfg::AgtQuarnInfo& conf, const std::vector<std::string>& servers) {
    // The server list goes in before the policy is applied. A later configuration push calls
    // ApplyPeerPolicy with a configuration alone and passes no list.
    agent::SetPeerConfigServers(servers);
    agent::ApplyPeerPolicy(conf);
  };
  const int status = agent::Run(argc, argv, hooks);
  // _exit flushes no stdio buffers, so they are written out first. It also skips static
  // destructors, so the background tasks kept in static threads are not joined and cannot hold up
  // the end.
  std::fflush(nullptr);
  ::_exit(status);
}
