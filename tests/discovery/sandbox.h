// A throw-away sandbox root for the discovery tests: every fixed path of the
// programs resolves below it for the life of the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"

namespace discoverytest {

class Sandbox {
 public:
  Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-disc.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv(platform::kSandboxEnv, root_.c_str(), 1);
    platform::ReloadSandboxRootForTest();
  }
  ~Sandbox() {
    ::unsetenv(platform::kSandboxEnv);
    platform::ReloadSandboxRootForTest();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

  // Writes `text` to the fixed path `absolute` inside the sandbox.
  void Write(const std::string& absolute, const std::string& text, int mode = 0644) const {
    const std::string p = platform::Path(absolute);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
  }

 private:
  std::string root_;
};

}  // namespace discoverytest
