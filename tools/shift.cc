// Where a benchmark program's matrix lies, chosen: loaded before the C
// library (LD_PRELOAD), this makes the program's first malloc return an
// address SUMBENCH_SHIFT bytes past a 64-byte boundary (0 to 63). The driver's
// first allocation is the matrix, and the driver itself stays as it is: the
// sweep's --placement runs every program so, and its placement helper,
// linked like them, says where the matrix landed.
//
// It cannot apply to a program linked statically, one whose allocator is not
// the C library's malloc (a sanitised build), or one whose first allocation
// is not its matrix: the placement helper shows it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {

bool chosen = false;      // the first allocation has been made
char* shifted = nullptr;  // and, where it was moved, where it is
void* block = nullptr;    // the block it lies in
std::size_t shifted_size = 0;

int shift() {
  const char* text = std::getenv("SUMBENCH_SHIFT");  // getenv allocates nothing
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 && value < 64 ? static_cast<int>(value) : -1;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (chosen) return __libc_malloc(size);
  chosen = true;
  const int mu = shift();
  if (mu < 0) return __libc_malloc(size);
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
