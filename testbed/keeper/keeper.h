// Test servers as child processes: started in a process group of their own
// and ended with the test process however it ends. A launcher script (such
// as keep.sh beside this file) runs the server until its standard input
// reaches its end; the fixture keeps the writing end of that pipe.
//
//   keeper::Kept proc;
//   if (!proc.Start({"/bin/bash", KeepScript(), log, "mariadbd", ...}, dir + "/launcher.log", &why)) ...
//   switch (proc.WaitReady([&] { return Answers(); }, std::chrono::seconds(60))) { ... }
//   proc.Stop();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace keeper {

// Starts argv (argv[0] looked up in PATH) in a process group of its own,
// standard input from `stdin_fd` (-1: /dev/null), its output appended to
// `log`. -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd, const std::string& log);
// Waits for `pid` up to `limit`; kills its whole group when it is not done.
void Reap(pid_t pid, std::chrono::milliseconds limit);

// A server's log file whole ("" when it cannot be read), and its last `n`
// bytes for an error message.
std::string ReadAll(const std::string& path);
std::string Tail(const std::string& text, size_t n = 3000);

// The path of keep.sh ($QUARN_SOURCE_DIR/testbed/keeper/keep.sh).
std::string KeepScript();

class Kept {
 public:
  Kept() = default;
  ~Kept() { Stop(); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // Starts the launcher with a pipe on its standard input.
  bool Start(const std::vector<std::string>& argv, const std::string& log, std::string* why);
  enum class Wait { kReady, kEnded, kTimeout };
  // Asks `ready` every 25 ms until it says yes, the launcher ends, or
  // `limit` passes.
  Wait WaitReady(const std::function<bool()>& ready, std::chrono::seconds limit);
  // Ends the launcher's input and waits for it (then kills its group).
  void Stop(std::chrono::seconds limit = std::chrono::seconds(15));
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int keeper_ = -1;
};

}  // namespace keeper
