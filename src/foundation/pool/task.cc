/*
 * Names a task in logs by its dynamic type, demangled unless a derived class overrides the form.
 */
#include "foundation/pool/task.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace task {

std::string Task::LogForm() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && plain != nullptr) ? plain : mangled;
  // The demangler allocates with malloc, hence free, which accepts the null of a failure.
  std::free(plain);
  return name;
}

gofmt::Value GoValue(const Task& t) { return gofmt::Value::String(t.LogForm()); }

}  // namespace task
