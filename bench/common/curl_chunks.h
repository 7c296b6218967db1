// The curl command line fetching chunks from quarnsim's download endpoint,
// several transfers at once: the baseline the recall benchmarks compare with.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchcurl {

struct Peer {
  std::string url;          // .../api/v1/objects/download_chunk
  std::string cacert, cert, key;
  std::string token;        // the agent's access token
};

// Writes the requests to `cfg` and runs curl with `conc` transfers at once;
// true when every transfer succeeded.
inline bool FetchChunks(const std::string& cfg, const Peer& peer, const std::vector<std::string>& chunkIds, int conc) {
  {
    std::ofstream out(cfg);
    bool first = true;
    for (const std::string& c : chunkIds) {
      if (!first) out << "next\n";
      first = false;
      out << "url = \"" << peer.url << "\"\nrequest = \"POST\"\noutput = \"/dev/null\"\n"
          << "cacert = \"" << peer.cacert << "\"\n"
          << "cert = \"" << peer.cert << "\"\n"
          << "key = \"" << peer.key << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "header = \"Authorization: " << peer.token << "\"\n"
          << "header = \"Vorn-Arg: {\\\"chunkid\\\":\\\"" << c << "\\\"}\"\n";
    }
  }
  std::vector<std::string> args = {"curl", "-s", "--fail", "--http1.1", "-Z", "--parallel-max", std::to_string(conc),
                                   "-K", cfg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // parallel transfers print a meter even with -s
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "curl", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace benchcurl
