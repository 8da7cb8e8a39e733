// Where a benchmark program's matrix lies, chosen: loaded before the C
// library (LD_PRELOAD), this makes every allocation of SUMBENCH_SHIFT_BYTES
// bytes (the matrix's, 4 n^2), from malloc or calloc, start SUMBENCH_SHIFT
// bytes past a 64-byte boundary (0 to 63); with SUMBENCH_SHIFT_BYTES unset,
// the first allocation at all. By its size, not its rank: a C++ runtime
// that a program loads makes allocations of its own before main, and a
// program may take a buffer of the matrix's size before the matrix (stdio's
// buffer of a /proc file is 1 KiB, the matrix's at n = 16), which moves too
// and is none the worse for it. The driver stays as it is: the sweep's
// --placement runs every program so, and its placement helper, linked like
// them, says where the matrix landed.
//
// It cannot apply to a program linked statically, or to one whose allocator
// is not the C library's malloc (a sanitised build): the sweep refuses both.

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "whole_number.h"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void __libc_free(void* p);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {

// The blocks moved and not yet freed; past this many, an allocation of the
// size stays where the C library puts it.
constexpr int kMost = 64;
struct Moved {
  char* at;     // where the program sees it
  void* block;  // the C library's block it lies in
  std::size_t size;
};
Moved moved[kMost];
std::atomic_flag busy = ATOMIC_FLAG_INIT;  // the table, for a program of threads
bool first_taken = false;                  // without a size, the first allocation is made

class Lock {
 public:
  Lock() {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Lock() { busy.clear(std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// The whole number in an environment variable (getenv allocates nothing),
// or -1 where it is unset or not one.
long number(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? -1 : whole_number(text, 0, LONG_MAX);
}

// Where an allocation of size bytes is to start past a 64-byte boundary, or
// -1 where it stays as the C library puts it. Called with the lock held.
long place_of(std::size_t size) {
  const long mu = number("SUMBENCH_SHIFT"), bytes = number("SUMBENCH_SHIFT_BYTES");
  if (mu < 0 || mu > 63) return -1;
  if (bytes < 0) {
    if (first_taken) return -1;
    first_taken = true;
    return mu;
  }
  return static_cast<std::size_t>(bytes) == size ? mu : -1;
}

// A block of size bytes at its place, zeroed where asked; nullptr where it
// stays as the C library puts it, or none is to be had.
void* moved_block(std::size_t size, bool zeroed, bool* stays) {
  Lock lock;
  const long mu = place_of(size);
  Moved* slot = nullptr;
  for (Moved& m : moved) {
    if (m.at == nullptr) {
      slot = &m;
      break;
    }
  }
  *stays = mu < 0 || slot == nullptr || size > SIZE_MAX - 128;
  if (*stays) return nullptr;
  void* block = __libc_malloc(size + 128);
  if (block == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  char* at = static_cast<char*>(block) + (64 - start % 64) % 64 + mu;
  if (zeroed) std::memset(at, 0, size);
  *slot = {at, block, size};
  return at;
}

// The table's entry of p, or nullptr. Called with the lock held.
Moved* entry_of(const void* p) {
  if (p == nullptr) return nullptr;
  for (Moved& m : moved) {
    if (m.at == p) return &m;
  }
  return nullptr;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  bool stays = false;
  void* p = moved_block(size, false, &stays);
  return stays ? __libc_malloc(size) : p;
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return __libc_calloc(count, size);
  bool stays = false;
  void* p = moved_block(count * size, true, &stays);
  return stays ? __libc_calloc(count, size) : p;
}

extern "C" void free(void* p) {
  void* block = nullptr;
  {
    Lock lock;
    if (Moved* m = entry_of(p)) {
      block = m->block;
      *m = {};
    }
  }
  __libc_free(block != nullptr ? block : p);
}

extern "C" void* realloc(void* p, std::size_t size) {
  std::size_t old_size = 0;
  {
    Lock lock;
    const Moved* m = entry_of(p);
    if (m == nullptr) return __libc_realloc(p, size);
    old_size = m->size;
  }
  void* now = malloc(size);
  if (now == nullptr) return nullptr;
  std::memcpy(now, p, size < old_size ? size : old_size);
  free(p);
  return now;
}
