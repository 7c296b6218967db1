/*
 * Opens the identity library once, looks up its four entry points and hands callers one shared
 * table, or null with the stored reason.
 */
#include "platform/xilo.h"

#include <dlfcn.h>

namespace platform::xilo {
namespace {

struct Loaded {
  Library lib;
  bool ok = false;
  std::string why;
};

template <class F>
bool Symbol(void* handle, const char* name, F* out, std::string* why) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  // On success `why` stays untouched.
  if (*out != nullptr) return true;
  const char* err = dlerror();
  *why = std::string("cannot load ") + name + " from " + kLibraryName + ": " + (err ? err : "not found");
  return false;
}

Loaded DoLoad() {
  Loaded l;
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    l.why = std::string("cannot load ") + kLibraryName + ": " + (err ? err : "unknown error");
    return l;
  }
  // The chain stops at the first missing symbol, so `why` names that one; the table may then be
  // partly filled, but Load withholds it.
  l.ok = Symbol(handle, "LIBXILO_GUIDToTelvDN", &l.lib.GUIDToTelvDN, &l.why) &&
         Symbol(handle, "LIBXILO_ADSIDToName", &l.lib.ADSIDToName, &l.why) &&
         Symbol(handle, "LIBXILO_GUIDToString", &l.lib.GUIDToString, &l.why) &&
         Symbol(handle, "LIBXILO_SIDToString", &l.lib.SIDToString, &l.why);
  // The handle stays open for the life of the process: the entry points are used until it ends.
  return l;
}

}  // namespace

const Library* Load(std::string* why) {
  // Initialization of a local static runs once, with concurrent callers waiting for it, so later
  // calls reuse the first outcome.
  static const Loaded loaded = DoLoad();
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.why;
    return nullptr;
  }
  return &loaded.lib;
}

}  // namespace platform::xilo
