// Vector build of the base kernel: the rows in memory order, most elements
// through two eight-lane accumulators A and B, the rest through a scalar S.
// A row goes entirely into S unless n >= 16, its start is 4-byte aligned and it
// holds the peel q up to the next 32-byte boundary plus one 16-element step.
// A vector row: peel into S; A += p[c..c+7], B += p[c+8..c+15] per step; a
// remainder of 8 to 15 first folds S into an eight-lane add and a horizontal sum
// H, then the rest goes into S. The result is H(A + B) + S.
// The order therefore depends on the matrix's address modulo 32.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "horizontal_sum.h"
#include "kernel.h"

namespace {

// S + p[0], + p[1], ... + p[count - 1], count from 0 to 7, written out: a
// row's peel and the tail of its remainder are short runs of a count that
// changes from row to row, whose loop exits a branch predictor misses, while
// the jump into this ladder repeats with the rows' misalignment.
inline __m128 add_in_turn(__m128 s, const float* p, int count) {
  // Addressed back from the end, each load at a fixed distance from one
  // pointer: no index register for a compiler to bring in, whose loads an
  // Intel core splits into two micro-ops.
  const float* end = p + count;
  switch (count) {
    case 7:
      s = _mm_add_ss(s, _mm_load_ss(end - 7));
      [[fallthrough]];
    case 6:
      s = _mm_add_ss(s, _mm_load_ss(end - 6));
      [[fallthrough]];
    case 5:
      s = _mm_add_ss(s, _mm_load_ss(end - 5));
      [[fallthrough]];
    case 4:
      s = _mm_add_ss(s, _mm_load_ss(end - 4));
      [[fallthrough]];
    case 3:
      s = _mm_add_ss(s, _mm_load_ss(end - 3));
      [[fallthrough]];
    case 2:
      s = _mm_add_ss(s, _mm_load_ss(end - 2));
      [[fallthrough]];
    case 1:
      s = _mm_add_ss(s, _mm_load_ss(end - 1));
      [[fallthrough]];
    default:
      return s;
  }
}

// S <- H(D) for D = (S, 0, ..., 0) + x[0..7], lane by lane: of its fifteen
// additions, only four wait for S, in this order: D0 = S + x0, then
// (D0 + D4), + (D2 + D6), + ((D1 + D5) + (D3 + D7)); the other lanes and the
// sums without S are formed beside them, on the same operands in the same
// order, so that S's chain is four additions long, not the whole fold.
inline __m128 fold(__m128 s, const float* x) {
  const __m256 d = _mm256_add_ps(_mm256_setzero_ps(), _mm256_load_ps(x));  // lanes 1..7: 0 + x
  const __m128 high = _mm256_extractf128_ps(d, 1);                         // D4 D5 D6 D7
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(d), high);        // . D1+D5 D2+D6 D3+D7
  const __m128 upper = _mm_movehl_ps(pairs, pairs);                        // D2+D6 D3+D7 . .
  const __m128 odd = _mm_movehdup_ps(_mm_add_ps(pairs, upper));  // (D1+D5)+(D3+D7) in lane 0
  s = _mm_add_ss(s, _mm_load_ss(x));                             // D0 = S + x0
  s = _mm_add_ss(s, high);                                       // D0 + D4
  s = _mm_add_ss(s, upper);                                      // + (D2 + D6)
  return _mm_add_ss(s, odd);                                     // + ((D1 + D5) + (D3 + D7))
}

}  // namespace

float kernel(int n, const float* a) {
  __m128 s = _mm_setzero_ps();
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  if (n <= 0) return _mm_cvtss_f32(s);
  const auto address = reinterpret_cast<std::uintptr_t>(a);
  // With n a multiple of 16 and the matrix on a 32-byte boundary, every row
  // is whole steps from a boundary and S takes nothing: the rows run on as
  // one flat sequence of steps, the same additions in the same order, with no
  // per-row work for the steps to wait on.
  if (n % 16 == 0 && address % 32 == 0) {
    const float* end = a + static_cast<std::ptrdiff_t>(n) * n;
    for (const float* p = a; p < end; p += 16) {
      acc_a = _mm256_add_ps(acc_a, _mm256_load_ps(p));
      acc_b = _mm256_add_ps(acc_b, _mm256_load_ps(p + 8));
    }
    return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + _mm_cvtss_f32(s);
  }
  // Rows shorter than 16, or of floats off a 4-byte boundary, are all scalar.
  if (n < 16 || address % 4 != 0) {
    const float* end = a + static_cast<std::ptrdiff_t>(n) * n;
    for (const float* p = a; p < end; ++p) s = _mm_add_ss(s, _mm_load_ss(p));
    return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + _mm_cvtss_f32(s);
  }
  const float* p = a;
  for (int r = 0; r < n; ++r, p += n) {
    const int mu = static_cast<int>(reinterpret_cast<std::uintptr_t>(p) % 32);
    const int q = mu == 0 ? 0 : (32 - mu) / 4;
    if (n < q + 16) {  // too short for its peel and a step: all scalar
      for (int c = 0; c < n; ++c) s = _mm_add_ss(s, _mm_load_ss(p + c));
      continue;
    }
    s = add_in_turn(s, p, q);
    const int k = (n - q) % 16;
    const float* step = p + q;
    for (int steps = (n - q) / 16; steps > 0; --steps, step += 16) {
      acc_a = _mm256_add_ps(acc_a, _mm256_load_ps(step));
      acc_b = _mm256_add_ps(acc_b, _mm256_load_ps(step + 8));
    }
    if (k >= 8) {
      s = fold(s, step);
      s = add_in_turn(s, step + 8, k - 8);
    } else {
      s = add_in_turn(s, step, k);
    }
  }
  return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + _mm_cvtss_f32(s);
}
