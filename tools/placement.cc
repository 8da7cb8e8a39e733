// Where a benchmark program's matrix lies. Linked with the driver like any
// kernel, it returns the matrix's address modulo 64 as its "sum", so that the
// first line of `placement n 1` is where the programs of the same build put
// an n x n matrix: the same driver makes the same allocations before it.

#include <cstdint>

#include "kernel.h"

float kernel(int n, const float* a) {
  static_cast<void>(n);
  return static_cast<float>(reinterpret_cast<std::uintptr_t>(a) % 64);
}
