// Allocation counting for benchmarks: replaces malloc, calloc and realloc
// with forwards to glibc that first call the including benchmark's
// `void BenchCountAlloc(size_t bytes)`. Include it in exactly one file of a
// benchmark binary.
#pragma once

#include <cstddef>

void BenchCountAlloc(size_t bytes);

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
  BenchCountAlloc(n);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  BenchCountAlloc(a * b);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  BenchCountAlloc(n);
  return __libc_realloc(p, n);
}
