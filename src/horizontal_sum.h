#ifndef SUMBENCH_HORIZONTAL_SUM_H_
#define SUMBENCH_HORIZONTAL_SUM_H_

#include <immintrin.h>

// H(X) = ((X0 + X4) + (X2 + X6)) + ((X1 + X5) + (X3 + X7)), in this grouping:
// the fold of eight lanes that the AVX builds share. Static, so that a kernel
// module that uses it still defines `kernel` alone.
static inline float horizontal_sum(__m256 x) {
  const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  const __m128 pairs = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

#endif  // SUMBENCH_HORIZONTAL_SUM_H_
