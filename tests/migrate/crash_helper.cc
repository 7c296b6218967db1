// Test helper: migrates every file of one folder of an emulator volume with a
// few file workers, as the agent does, until done or killed.
//
//   migrate_crash_helper SIM_ADDR SERVER_NAME PRIMARY SECONDARY LOCKING_TDB FOLDER CHUNK_KIB [kill-before-delete]
//
// With "kill-before-delete" the helper kills itself (SIGKILL) at the first
// primary file it is about to delete: its stub is then made and synced and
// the primary file is still there, as a crash at that moment leaves them.
//
// QUARN_SANDBOX_ROOT must name the test's sandbox (certificates).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/state.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/migrate/migrate.h"
#include "engine/stub/stub_internal.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"
#include "work_request.h"

int main(int argc, char** argv) {
  const bool killBeforeDelete = argc == 9 && std::string(argv[8]) == "kill-before-delete";
  if (argc != 8 && !killBeforeDelete) {
    std::fprintf(stderr, "usage: %s SIM SERVER PRIMARY SECONDARY TDB FOLDER CHUNK_KIB [kill-before-delete]\n",
                 argv[0]);
    return 2;
  }
  if (killBeforeDelete) {
    engine::SetPrimaryUnlinkForTest([](const char*) -> int {
      ::kill(::getpid(), SIGKILL);
      return -1;
    });
  }
  const std::string sim = argv[1], server = argv[2], primary = argv[3], secondary = argv[4], tdb = argv[5],
                    folder = argv[6];
  qlog::QlogInit(qlog::Logger{-1, "error", "CRASH"});
  auto [client, err] = https::Client::New(https::DefaultOptions());
  if (err) {
    std::fprintf(stderr, "client: %s\n", err.Error().c_str());
    return 1;
  }
  engine::SetAgentHTTPClient(client);
  https::RestAdapter adapter(client);
  if (errs::error terr = qjwtclient::GetMyToken(engine::AgentToken(), {&adapter, sim, server})) {
    std::fprintf(stderr, "token: %s\n", terr.Error().c_str());
    return 1;
  }
  acfg::AgtQuarnInfo cfg = acfg::InitialConfig();
  cfg.Asi.GatewayServers = std::vector<std::string>{sim};
  acfg::ApplyNewConfig(cfg);
  sharemode::OpenDatabaseAt(tdb);
  engine::Flags().chunksize = std::atoll(argv[7]);
  engine::Flags().nchunk = 8;
  engine::Flags().nfile = 4;
  engine::Flags().njob = 1;
  engine::Steps steps;
  steps.UploadChunk = engine::UploadChunk;
  engine::InstallSteps(steps);
  engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(primary + "/" + folder)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  auto status = std::make_shared<engine::StatusData>();
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 1; w <= 4; ++w) {
      workers.emplace_back([&, w] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
          engine::WorkRequest req = migtest::MigrateRequest(files[i], primary, secondary, status, 5);
          engine::ProcessUploadWorkRequest(w, req);
        }
      });
    }
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
