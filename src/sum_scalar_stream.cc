// The streaming read of the matrix one float per load: what reading its bytes
// with scalar loads costs, wherever it lies, and so the least cost of the
// scalar row orders at that size. The values in memory order through eight
// independent sums, value i into P[i % 8] for the whole blocks of eight, the
// last n*n % 8 into S; then S + P[0], + P[1], ... + P[7]. Eight chains keep
// the adds off the critical path: what is left is the loads.
#include <cstdint>

#include "kernel.h"

float kernel(int n, const float* a) {
  // Indexed only by constants, so that the eight sums stay in registers.
  float P[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float S = 0.0f;
  if (n <= 0) return S;
  const std::int64_t count = std::int64_t{n} * n;
  const std::int64_t blocks = count / 8 * 8;
  for (std::int64_t i = 0; i < blocks; i += 8) {
    P[0] = P[0] + a[i + 0];
    P[1] = P[1] + a[i + 1];
    P[2] = P[2] + a[i + 2];
    P[3] = P[3] + a[i + 3];
    P[4] = P[4] + a[i + 4];
    P[5] = P[5] + a[i + 5];
    P[6] = P[6] + a[i + 6];
    P[7] = P[7] + a[i + 7];
  }
  for (std::int64_t i = blocks; i < count; ++i) S = S + a[i];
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
