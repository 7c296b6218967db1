// trelmfs: the management files of the Trelm file system and the Haldo
// cluster service, served over FUSE from a model that tests load.
//
//   trelmfs MOUNTPOINT [--model FILE] [--debug]
//
// Runs in the foreground until the file system is unmounted or the process
// gets SIGINT, SIGTERM or SIGHUP. See fs.h for the tree and the control file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fs.h"
#include "volume_admin.h"

int main(int argc, char** argv) {
  std::string mountpoint, model_file;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      model_file = argv[++i];
    } else if (a == "--debug") {
      debug = true;
    } else if (!a.empty() && a[0] != '-' && mountpoint.empty()) {
      mountpoint = a;
    } else {
      std::fprintf(stderr, "usage: trelmfs MOUNTPOINT [--model FILE] [--debug]\n");
      return 2;
    }
  }
  if (mountpoint.empty()) {
    std::fprintf(stderr, "usage: trelmfs MOUNTPOINT [--model FILE] [--debug]\n");
    return 2;
  }
  trelmfs::Model model;
  if (!model_file.empty()) {
    std::ifstream in(model_file);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    std::string err = "not valid JSON";
    if (!in || j.is_discarded() || !trelmfs::FromJson(j, model, err)) {
      std::fprintf(stderr, "trelmfs: cannot load model %s: %s\n", model_file.c_str(), err.c_str());
      return 2;
    }
  }
  const int status = trelmfs::Serve(mountpoint, std::move(model), debug);
  trelmfs::UnmountAddedVolumes();
  return status;
}
