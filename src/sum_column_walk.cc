// The column order's walk without its chain: what fetching the matrix a
// column at a time costs, a cache line per element once a column's lines
// leave L1, and so the least cost of the column order at that size. For each
// column c, row r < m = n / 8 * 8 adds into P[r % 8], the rows from m into S;
// the sums carry over from column to column; then S + P[0], ... + P[7].
#include <cstddef>

#include "kernel.h"

float kernel(int n, const float* a) {
  // Indexed only by constants, so that the eight sums stay in registers.
  float P[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float S = 0.0f;
  if (n <= 0) return S;
  const std::ptrdiff_t stride = n;  // 64-bit, so no 32-bit index product is formed
  const int m = n / 8 * 8;
  for (int c = 0; c < n; ++c) {
    const float* p = a + c;
    for (int r = 0; r < m; r += 8, p += 8 * stride) {
      P[0] = P[0] + p[0 * stride];
      P[1] = P[1] + p[1 * stride];
      P[2] = P[2] + p[2 * stride];
      P[3] = P[3] + p[3 * stride];
      P[4] = P[4] + p[4 * stride];
      P[5] = P[5] + p[5 * stride];
      P[6] = P[6] + p[6 * stride];
      P[7] = P[7] + p[7 * stride];
    }
    for (int r = m; r < n; ++r, p += stride) S = S + *p;
  }
  S = S + P[0];
  S = S + P[1];
  S = S + P[2];
  S = S + P[3];
  S = S + P[4];
  S = S + P[5];
  S = S + P[6];
  S = S + P[7];
  return S;
}
