// The vector order's loads without its rows: what reading the matrix with two
// chains of 256-bit adds costs, wherever it lies, and so the least cost of
// the vector order at that size. The values in memory order: those before the
// first 32-byte boundary into a scalar S, then blocks of 16 through two
// eight-lane accumulators (values 0 to 7 of a block into A, 8 to 15 into B),
// the rest into S. The result is H(A + B) + S.
#include <immintrin.h>

#include <cstdint>

#include "horizontal_sum.h"
#include "kernel.h"

float kernel(int n, const float* a) {
  float s = 0.0f;
  if (n <= 0) return s;
  const std::int64_t count = std::int64_t{n} * n;
  // Up to the boundary, so that no load splits a cache line; a matrix whose
  // address is not a multiple of 4 never gets there, and is read unaligned.
  std::int64_t i = ((32 - reinterpret_cast<std::uintptr_t>(a) % 32) % 32) / 4;
  if (i > count) i = count;
  for (std::int64_t k = 0; k < i; ++k) s = s + a[k];
  __m256 acc_a = _mm256_setzero_ps(), acc_b = acc_a;
  // A pointer that steps on its own, as in the vector build's loop: an
  // indexed load costs Intel cores an extra micro-op, which slowed this loop
  // by half in L1 on an Intel Xeon guest (family 6, model 207).
  const float* p = a + i;
  for (const float* end = p + (count - i) / 16 * 16; p < end; p += 16) {
    acc_a = _mm256_add_ps(acc_a, _mm256_loadu_ps(p));
    acc_b = _mm256_add_ps(acc_b, _mm256_loadu_ps(p + 8));
  }
  for (const float* end = a + count; p < end; ++p) s = s + *p;
  return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + s;
}
