// Where a benchmark program's matrix lies, chosen: loaded before the C
// library (LD_PRELOAD), this makes the program's first allocation of
// SUMBENCH_SHIFT_BYTES bytes (the matrix's, 4 n^2; unset, its first
// allocation at all) start SUMBENCH_SHIFT bytes past a 64-byte boundary (0 to
// 63). By its size, not its rank: a C++ runtime that a program loads makes
// allocations of its own before main. The driver stays as it is: the sweep's
// --placement runs every program so, and its placement helper, linked like
// them, says where the matrix landed.
//
// It cannot apply to a program linked statically, or to one whose allocator
// is not the C library's malloc (a sanitised build): the placement helper
// shows it.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "whole_number.h"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {

bool chosen = false;      // the first allocation has been made
char* shifted = nullptr;  // and, where it was moved, where it is
void* block = nullptr;    // the block it lies in
std::size_t shifted_size = 0;

// The whole number in an environment variable (getenv allocates nothing),
// or -1 where it is unset or not one.
long number(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? -1 : whole_number(text, 0, LONG_MAX);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (chosen) return __libc_malloc(size);
  const long mu = number("SUMBENCH_SHIFT"), bytes = number("SUMBENCH_SHIFT_BYTES");
  if (mu < 0 || mu > 63) {
    chosen = true;
    return __libc_malloc(size);
  }
  if (bytes >= 0 && static_cast<std::size_t>(bytes) != size) return __libc_malloc(size);
  chosen = true;
  block = __libc_malloc(size + 128);
  if (block == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  shifted = static_cast<char*>(block) + (64 - start % 64) % 64 + mu;
  shifted_size = size;
  return shifted;
}

extern "C" void free(void* p) {
  if (p != nullptr && p == shifted) {
    __libc_free(block);
    shifted = nullptr;
    return;
  }
  __libc_free(p);
}

extern "C" void* realloc(void* p, std::size_t size) {
  if (p == nullptr || p != shifted) return __libc_realloc(p, size);
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, shifted, size < shifted_size ? size : shifted_size);
  free(p);
  return moved;
}
