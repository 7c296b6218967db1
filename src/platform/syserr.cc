#include "platform/syserr.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace platform {

std::string SysError::Error() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_, buf, sizeof buf);
  std::string s(text ? text : "unknown error");
  // "No such file or directory" -> "no such file or directory"; keep
  // acronyms ("RFS specific error") as they are.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

errs::error Errno(int err) { return errs::error(std::make_shared<const SysError>(err)); }

int ErrnoOf(const errs::error& e) {
  const SysError* s = e.As<SysError>();
  return s ? s->Errno() : 0;
}

errs::error PathError(std::string_view op, const std::string& path, int err) {
  return errs::New(std::string(op) + " " + path + ": " + SysError(err).Error());
}

}  // namespace platform
