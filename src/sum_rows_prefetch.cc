// The row order with its lines asked for ahead: one chain through the values
// in memory order, the same additions as the row-order kernel, with each
// 64-byte line prefetched 4 KiB before the chain reaches it. What the row
// order costs when its lines are there in time; set beside the kernel, which
// leaves them to the hardware prefetcher, it shows what lines that arrive
// late cost. On an Intel Xeon guest (family 6, model 167) at n = 4096, 1 KiB
// ahead cost 8 to 14% more than 2 or 4 KiB; 8 KiB took no more than 4.
#include <cstdint>

#include "kernel.h"

float kernel(int n, const float* a) {
  float s = 0.0f;
  if (n <= 0) return s;
  const float* p = a;
  const float* end = a + std::int64_t{n} * n;
  // A prefetch every 16 floats, one a line; past the matrix's end it is
  // dropped, as a prefetch never faults.
  constexpr int kLine = 16, kAhead = 1024;
  for (const float* lines = end - (end - p) % kLine; p < lines;) {
    __builtin_prefetch(p + kAhead);
    for (const float* line = p + kLine; p < line; ++p) s = s + *p;
  }
  for (; p < end; ++p) s = s + *p;
  return s;
}
