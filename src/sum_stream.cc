// The streaming read of the matrix: what reading its bytes costs, wherever it
// lies, and so the least cost of every order at that size. The values in
// memory order: those before the first 32-byte boundary into a scalar S, then
// blocks of 64 through eight independent eight-lane accumulators (values 8k to
// 8k + 7 of a block into accumulator k), the rest into S. The result is
// H(((A0 + A1) + (A2 + A3)) + ((A4 + A5) + (A6 + A7))) + S.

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
  for (; i + 64 <= count; i += 64) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(a + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(a + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(a + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(a + i + 24));
    a4 = _mm256_add_ps(a4, _mm256_loadu_ps(a + i + 32));
    a5 = _mm256_add_ps(a5, _mm256_loadu_ps(a + i + 40));
    a6 = _mm256_add_ps(a6, _mm256_loadu_ps(a + i + 48));
    a7 = _mm256_add_ps(a7, _mm256_loadu_ps(a + i + 56));
  }
  for (; i < count; ++i) s = s + a[i];
  const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                 _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  return horizontal_sum(v) + s;
}
