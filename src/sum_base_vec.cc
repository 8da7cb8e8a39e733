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
#include <utility>

#include "horizontal_sum.h"
#include "kernel.h"

namespace {

// S + p[0], + p[1], ... + p[count - 1], count from 0 to 7, written out: a
// row's peel and the tail of its remainder are short runs of a count that
// changes from row to row, whose loop exits a branch predictor misses, while
// the jump into this ladder repeats with the rows' misalignment. A count the
// compiler knows leaves the additions alone, in a straight line.
inline float add_in_turn(float s, const float* p, int count) {
  // Addressed back from the end, each load at a fixed distance from one
  // pointer: no index register for a compiler to bring in, whose loads an
  // Intel core splits into two micro-ops.
  const float* end = p + count;
  switch (count) {
    case 7:
      s += end[-7];
      [[fallthrough]];
    case 6:
      s += end[-6];
      [[fallthrough]];
    case 5:
      s += end[-5];
      [[fallthrough]];
    case 4:
      s += end[-4];
      [[fallthrough]];
    case 3:
      s += end[-3];
      [[fallthrough]];
    case 2:
      s += end[-2];
      [[fallthrough]];
    case 1:
      s += end[-1];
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
// fold_operands gives the four operands that S's chain takes from x, in
// turn, and fold adds them.
inline void fold_operands(const float* x, float* operand) {
  const __m256 d = _mm256_add_ps(_mm256_setzero_ps(), _mm256_load_ps(x));  // lanes 1..7: 0 + x
  const __m128 high = _mm256_extractf128_ps(d, 1);                         // D4 D5 D6 D7
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(d), high);        // . D1+D5 D2+D6 D3+D7
  const __m128 upper = _mm_movehl_ps(pairs, pairs);                        // D2+D6 D3+D7 . .
  const __m128 odd = _mm_movehdup_ps(_mm_add_ps(pairs, upper));  // (D1+D5)+(D3+D7) in lane 0
  operand[0] = x[0];                                             // D0 = S + x0
  operand[1] = _mm_cvtss_f32(high);                              // D0 + D4
  operand[2] = _mm_cvtss_f32(upper);                             // + (D2 + D6)
  operand[3] = _mm_cvtss_f32(odd);                               // + ((D1 + D5) + (D3 + D7))
}

inline float fold(float s, const float* x) {
  float operand[4];
  fold_operands(x, operand);
  return add_in_turn(s, operand, 4);
}

// Steps of a row written out, with kBeside one addition on S beside each,
// S + operand[i] beside step i: S's chain and the steps' two chains in one
// stream of instructions. Left to run after the steps, the same additions
// held the steps back by up to a tenth at n = 136 to 512 in L2, with GCC and
// clang, on an Intel Xeon guest (family 6, model 167), where the data flow
// alone says they should not: the core takes its instructions in order, and
// the order matters.
template <bool kBeside, std::size_t... I>
inline void written_steps(std::index_sequence<I...>, const float* operand, float& s, __m256& acc_a,
                          __m256& acc_b, const float*& step) {
  ((kBeside ? s += operand[I] : s, acc_a = _mm256_add_ps(acc_a, _mm256_load_ps(step + 16 * I)),
    acc_b = _mm256_add_ps(acc_b, _mm256_load_ps(step + 16 * I + 8))),
   ...);
  step += 16 * sizeof...(I);
}

// S + the remainder of a row, its k values from x: the fold of eight, then
// the rest one at a time, or k one at a time. remainder_adds(k) of those
// additions are on S's chain: the fold's four and the k - 8 after it, or k.
constexpr int remainder_adds(int k) { return k >= 8 ? k - 4 : k; }

inline float add_remainder(float s, const float* x, int k) {
  if (k >= 8) return add_in_turn(fold(s, x), x + 8, k - 8);
  return add_in_turn(s, x, k);
}

// The rows from a, a vector row at a time as the matrix's placement makes it.
// Q and K, a row's peel and remainder, where every row has the same (n a
// multiple of 8 puts every row at one place mod 32): the compiler then writes
// the peel and the remainder out straight, with no jump whose target a
// predictor must learn. kEachRow where they change from row to row.
constexpr int kEachRow = -1;

template <int Q, int K>
float vector_rows(int n, const float* a) {
  float s = 0.0f;
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  const float* p = a;
  for (int r = 0; r < n; ++r, p += n) {
    int q = Q, k = K;
    if (Q == kEachRow) {
      const int mu = static_cast<int>(reinterpret_cast<std::uintptr_t>(p) % 32);
      q = mu == 0 ? 0 : (32 - mu) / 4;
      if (n < q + 16) {  // too short for its peel and a step: all scalar
        for (int c = 0; c < n; ++c) s += p[c];
        continue;
      }
      k = (n - q) % 16;
    }
    s = add_in_turn(s, p, q);
    const float* step = p + q;
    for (int steps = (n - q) / 16; steps > 0; --steps, step += 16) {
      acc_a = _mm256_add_ps(acc_a, _mm256_load_ps(step));
      acc_b = _mm256_add_ps(acc_b, _mm256_load_ps(step + 8));
    }
    s = add_remainder(s, step, k);
  }
  return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + s;
}

// Rows of one class with steps to spare, each row's first Q steps and, with
// kRest, its last R (remainder_adds) written out. With kRest, the peel's Q
// additions on S beside the first Q steps and the remainder's R beside the
// last R. Without, where a row has from Q to Q + R - 1 steps, S's additions
// all after the steps: there S's chain and the steps' take nearly the same
// time (at n = 192, 12 additions against 11 steps), and with GCC the peel
// beside the first steps took 1.01 to 1.04 times as long as after them at
// n = 176 and 192, 4 and 16 bytes off a boundary (0.99 at 28), where clang's
// own schedule puts it; clang ran the same either way. A loop
// of its own, apart from vector_rows, whose rows of a step or two it would
// slow. The same additions in the same order on each chain as vector_rows.
template <int Q, int K, bool kRest>
float rows_beside(int n, const float* a) {
  constexpr int R = remainder_adds(K);
  float s = 0.0f;
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  const int middle = (n - Q) / 16 - Q - (kRest ? R : 0);  // the steps between
  const float* p = a;
  for (int r = 0; r < n; ++r, p += n) {
    float rest[R + 1];
    if constexpr (kRest) {
      const float* e = p + n - K;
      if (K >= 8) {
        fold_operands(e, rest);
        for (int t = 8; t < K; ++t) rest[t - 4] = e[t];
      } else {
        for (int t = 0; t < K; ++t) rest[t] = e[t];
      }
    }
    const float* step = p + Q;
    written_steps<kRest>(std::make_index_sequence<Q>(), p, s, acc_a, acc_b, step);
    // The steps between: four a turn, then middle mod 4 written out. At
    // n = 192, 4 to 28 bytes off a boundary, where S's chain is the longer,
    // a loop of one step a turn took 1.01 to 1.05 times as long, with GCC
    // and clang on an Intel Xeon guest (family 6, model 167); a row written
    // out straight came within 1% of S's chain alone.
    for (int turns = middle / 4; turns > 0; --turns)
      written_steps<false>(std::make_index_sequence<4>(), p, s, acc_a, acc_b, step);
    switch (middle % 4) {
      case 3:
        written_steps<false>(std::make_index_sequence<1>(), p, s, acc_a, acc_b, step);
        [[fallthrough]];
      case 2:
        written_steps<false>(std::make_index_sequence<1>(), p, s, acc_a, acc_b, step);
        [[fallthrough]];
      case 1:
        written_steps<false>(std::make_index_sequence<1>(), p, s, acc_a, acc_b, step);
        [[fallthrough]];
      default:
        break;
    }
    if constexpr (kRest) {
      written_steps<true>(std::make_index_sequence<R>(), rest, s, acc_a, acc_b, step);
    } else {
      s = add_remainder(add_in_turn(s, p, Q), step, K);
    }
  }
  return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + s;
}

// The rows of one class, S's additions beside their steps where a row has
// the steps for it (Q + R), or after them where it has Q or more.
template <int Q, int K>
float class_rows(int n, const float* a) {
  constexpr int R = remainder_adds(K);
  const int steps = (n - Q) / 16;
  if (steps >= Q + R) return rows_beside<Q, K, true>(n, a);
  if (Q > 0 && steps >= Q) return rows_beside<Q, K, false>(n, a);
  return vector_rows<Q, K>(n, a);
}

// Every row peels Q; with n % 16 either 0 or 8, its remainder (n - Q) % 16 is
// (16 - Q) % 16 or (24 - Q) % 16.
template <int Q>
float rows_peeling(int n, const float* a) {
  return n % 16 == 0 ? class_rows<Q, (16 - Q) % 16>(n, a) : class_rows<Q, (24 - Q) % 16>(n, a);
}

}  // namespace

float kernel(int n, const float* a) {
  if (n <= 0) return 0.0f;
  const auto address = reinterpret_cast<std::uintptr_t>(a);
  // With n a multiple of 16 and the matrix on a 32-byte boundary, every row
  // is whole steps from a boundary and S takes nothing: the rows run on as
  // one flat sequence of steps, the same additions in the same order, with no
  // per-row work for the steps to wait on.
  if (n % 16 == 0 && address % 32 == 0) {
    __m256 acc_a = _mm256_setzero_ps();
    __m256 acc_b = _mm256_setzero_ps();
    const float* end = a + static_cast<std::ptrdiff_t>(n) * n;
    for (const float* p = a; p < end; p += 16) {
      acc_a = _mm256_add_ps(acc_a, _mm256_load_ps(p));
      acc_b = _mm256_add_ps(acc_b, _mm256_load_ps(p + 8));
    }
    return horizontal_sum(_mm256_add_ps(acc_a, acc_b)) + 0.0f;
  }
  // Rows shorter than 16, or of floats off a 4-byte boundary, are all scalar.
  if (n < 16 || address % 4 != 0) {
    float s = 0.0f;
    const float* end = a + static_cast<std::ptrdiff_t>(n) * n;
    for (const float* p = a; p < end; ++p) s += *p;
    return horizontal_sum(_mm256_setzero_ps()) + s;
  }
  const int mu = static_cast<int>(address % 32);
  const int q = mu == 0 ? 0 : (32 - mu) / 4;
  if (n % 8 != 0 || n < q + 16) return vector_rows<kEachRow, kEachRow>(n, a);
  switch (q) {
    case 0:
      return rows_peeling<0>(n, a);
    case 1:
      return rows_peeling<1>(n, a);
    case 2:
      return rows_peeling<2>(n, a);
    case 3:
      return rows_peeling<3>(n, a);
    case 4:
      return rows_peeling<4>(n, a);
    case 5:
      return rows_peeling<5>(n, a);
    case 6:
      return rows_peeling<6>(n, a);
    default:
      return rows_peeling<7>(n, a);
  }
}
