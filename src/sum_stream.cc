// What reading the matrix 32 bytes a load costs, wherever it lies: the least
// cost of the vector order's loads, and of every order's. Eight chains of
// 256-bit adds, so that no chain of additions holds the loads back: with the
// vector order's two, the chains bound this read in L1 and L2, at 1.3 to 1.8
// times what eight take there, and a vector build with some of its values
// on S beat it. The values in memory order: those before the first 32-byte
// boundary into a scalar S, then blocks of 64 through eight eight-lane
// accumulators (values 8j to 8j + 7 of a block into A_j), the rest into S.
// The result is H(((A0 + A1) + (A2 + A3)) + ((A4 + A5) + (A6 + A7))) + S.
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
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  // A pointer that steps on its own, as in the vector build's loop: an
  // indexed load costs Intel cores an extra micro-op, which slowed this loop
  // by half in L1 on an Intel Xeon guest (family 6, model 207).
  const float* p = a + i;
  for (const float* end = p + (count - i) / 64 * 64; p < end; p += 64) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + 24));
    a4 = _mm256_add_ps(a4, _mm256_loadu_ps(p + 32));
    a5 = _mm256_add_ps(a5, _mm256_loadu_ps(p + 40));
    a6 = _mm256_add_ps(a6, _mm256_loadu_ps(p + 48));
    a7 = _mm256_add_ps(a7, _mm256_loadu_ps(p + 56));
  }
  for (const float* end = a + count; p < end; ++p) s = s + *p;
  const __m256 low = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  const __m256 high = _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7));
  return horizontal_sum(_mm256_add_ps(low, high)) + s;
}
