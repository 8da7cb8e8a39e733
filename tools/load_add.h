#ifndef SUMBENCH_TOOLS_LOAD_ADD_H_
#define SUMBENCH_TOOLS_LOAD_ADD_H_

// The load side of the machine, as the probe and tools/kernel_ab read it, and
// how both time a loop. The loads are in assembly, so that no compiler or flag
// can change what they measure.

#include <x86intrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quantile.h"

// 8 independent chains of 256-bit adds from memory over `floats` values (a
// multiple of 64), so that the loads, not the adds, set its pace.
inline void load_add_pass(const float* p, std::size_t floats) {
  for (const float* end = p + floats; p < end; p += 64) {
    asm volatile(
        "vaddps 0(%0), %%ymm0, %%ymm0\n\tvaddps 32(%0), %%ymm1, %%ymm1\n\t"
        "vaddps 64(%0), %%ymm2, %%ymm2\n\tvaddps 96(%0), %%ymm3, %%ymm3\n\t"
        "vaddps 128(%0), %%ymm4, %%ymm4\n\tvaddps 160(%0), %%ymm5, %%ymm5\n\t"
        "vaddps 192(%0), %%ymm6, %%ymm6\n\tvaddps 224(%0), %%ymm7, %%ymm7"
        :
        : "r"(p)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
  }
}

// The load probe's block: 16 KiB, in L1 on any processor with AVX.
constexpr std::size_t kLoadBlock = 4096;

// The median of `timings` timings of `body`, an odd number of them, in
// counter cycles divided by `per`.
template <typename Body>
double timed(int timings, double per, Body body) {
  std::vector<double> samples;
  for (int t = 0; t < timings; ++t) {
    const std::uint64_t t0 = __rdtsc();
    body();
    samples.push_back(static_cast<double>(__rdtsc() - t0) / per);
  }
  return quantile(samples, 0.5);
}

// The load probe, counter cycles per float: the median of 101 timings of 20
// passes over the block, after one that brings it into L1. It slows when
// another tenant of the host contends for the memory side, while a chain of
// dependent adds does not: the sign of a busy CPU.
inline double load_probe(const float* block) {
  constexpr int kPasses = 20;
  load_add_pass(block, kLoadBlock);
  return timed(101, double{kPasses} * kLoadBlock, [block] {
    for (int pass = 0; pass < kPasses; ++pass) load_add_pass(block, kLoadBlock);
  });
}

#endif  // SUMBENCH_TOOLS_LOAD_ADD_H_
