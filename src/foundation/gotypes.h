// Go's name of the integer type of the same width and signedness as T
// ("int8" ... "uint64"), as Go's encoders print it in their error texts.
#pragma once

#include <type_traits>

namespace gotypes {

template <class T>
constexpr const char* ExactIntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

}  // namespace gotypes
