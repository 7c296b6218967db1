#include "mounting.h"

namespace trelmfs {

nlohmann::json VolumeMounting(const std::string& root) {
  return {{"mtab", root + "/etc/mtab"},
          {"mediaRoot", root + "/media/trelm"},
          {"backingRoot", root + "/.trelmvol"},
          {"trelmvol", TRELMVOL_BINARY}};
}

}  // namespace trelmfs
