// The column order's walk without its chain: what fetching the matrix a
// column at a time costs, a cache line per element once a column's lines
// leave L1, and so the least cost of the column order at that size. The
// elements in the column order's sequence, k = c * n + r, through two sums
// that take turns: E gets the even k, O the odd, each from 0; then E + O.
//
// One load a step, as in the column order itself, so that the core sees the
// same stream of addresses: with eight loads a step into eight sums, the walk
// took 5 to 7% longer than the column order's one chain at n = 256 to 768 on
// an Intel Xeon guest (family 6, model 167), and this one 1 to 3% less. Two
// chains halve the chain of adds, which beyond L1 costs less than the loads.
#include <cstddef>

#include "kernel.h"

float kernel(int n, const float* a) {
  float joins = 0.0f;  // the sum the next element joins
  float waits = 0.0f;  // the other, which the element after it joins
  if (n <= 0) return joins;
  const std::ptrdiff_t stride = n;  // 64-bit, so no 32-bit index product is formed
  for (int c = 0; c < n; ++c) {
    const float* p = a + c;
    for (int r = 0; r < n; ++r, p += stride) {
      const float sum = joins + *p;
      joins = waits;
      waits = sum;
    }
  }
  return joins + waits;  // E + O or O + E: the same, as addition commutes
}
