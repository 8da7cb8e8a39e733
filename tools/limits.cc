// What limits each order of additions once the matrix leaves L2: the orders'
// patterns of loads and chains, stripped to their loops, timed call by call
// in turn on one n x n matrix filled like the driver's, so that a busy spell
// of the machine falls on all of them alike.
//
// usage: limits N [N...]
//
// For each n, each pattern's median counter cycles per element over the
// calls, with the 10th and 90th percentiles, and its median ratio, call by
// call, to the pattern named on its line (the one it differs from by one
// thing). The loops are in assembly, so that no compiler or flag changes
// what they measure.

#include <sys/mman.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "load_add.h"
#include "quantile.h"
#include "whole_number.h"

namespace {

using Pattern = void (*)(const float* a, long n);

// One dependent chain of scalar adds through the n*n values in memory order:
// the row order's pattern.
void chain(const float* a, long n) {
  const float* end = a + n * n;
  asm volatile(
      "vxorps %%xmm0, %%xmm0, %%xmm0\n1:\n\t"
      "vaddss (%0), %%xmm0, %%xmm0\n\taddq $4, %0\n\tcmpq %1, %0\n\tjb 1b"
      : "+r"(a)
      : "r"(end)
      : "xmm0", "cc");
}

// The same chain over the first 4096 values (16 KiB) again and again, as
// many adds: the chain's cost in L1 at this moment, whatever the matrix's
// size.
void chain_l1(const float* a, long n) {
  float s = 0.0f;
  for (long done = 0; done < n * n; done += 4096) {
    const float* p = a;
    asm volatile("1:\n\tvaddss (%0), %1, %1\n\taddq $4, %0\n\tcmpq %2, %0\n\tjb 1b"
                 : "+r"(p), "+x"(s)
                 : "r"(a + std::min(4096L, n * n))
                 : "cc");
  }
}

// The same chain, prefetching each cache line 1 KiB ahead.
void chain_prefetch(const float* a, long n) {
  const float* end = a + n * n - 16;
  asm volatile(
      "vxorps %%xmm0, %%xmm0, %%xmm0\n1:\n\tprefetcht0 1024(%0)\n\t"
      ".irp k, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60\n\t"
      "vaddss \\k(%0), %%xmm0, %%xmm0\n\t.endr\n\t"
      "addq $64, %0\n\tcmpq %1, %0\n\tjb 1b"
      : "+r"(a)
      : "r"(end)
      : "xmm0", "cc");
}

// Six and eight chains of scalar adds in memory order: the six-sum order's
// pattern, and the scalar streaming read's.
void six_chains(const float* a, long n) {
  const float* end = a + n * n - 6;
  asm volatile(
      ".irp k, 0, 1, 2, 3, 4, 5\n\tvxorps %%xmm\\k, %%xmm\\k, %%xmm\\k\n\t.endr\n1:\n\t"
      "vaddss (%0), %%xmm0, %%xmm0\n\tvaddss 4(%0), %%xmm1, %%xmm1\n\t"
      "vaddss 8(%0), %%xmm2, %%xmm2\n\tvaddss 12(%0), %%xmm3, %%xmm3\n\t"
      "vaddss 16(%0), %%xmm4, %%xmm4\n\tvaddss 20(%0), %%xmm5, %%xmm5\n\t"
      "addq $24, %0\n\tcmpq %1, %0\n\tjb 1b"
      : "+r"(a)
      : "r"(end)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "cc");
}

void eight_chains(const float* a, long n) {
  const float* end = a + n * n - 8;
  asm volatile(
      ".irp k, 0, 1, 2, 3, 4, 5, 6, 7\n\tvxorps %%xmm\\k, %%xmm\\k, %%xmm\\k\n\t.endr\n1:\n\t"
      "vaddss (%0), %%xmm0, %%xmm0\n\tvaddss 4(%0), %%xmm1, %%xmm1\n\t"
      "vaddss 8(%0), %%xmm2, %%xmm2\n\tvaddss 12(%0), %%xmm3, %%xmm3\n\t"
      "vaddss 16(%0), %%xmm4, %%xmm4\n\tvaddss 20(%0), %%xmm5, %%xmm5\n\t"
      "vaddss 24(%0), %%xmm6, %%xmm6\n\tvaddss 28(%0), %%xmm7, %%xmm7\n\t"
      "addq $32, %0\n\tcmpq %1, %0\n\tjb 1b"
      : "+r"(a)
      : "r"(end)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc");
}

// Two chains of 256-bit adds, 16 values a step: the vector order's main
// step; and eight: the streaming read (the load probe's loop).
void two_vectors(const float* a, long n) {
  const float* end = a + n * n - 16;
  asm volatile(
      "vxorps %%ymm0, %%ymm0, %%ymm0\n\tvxorps %%ymm1, %%ymm1, %%ymm1\n1:\n\t"
      "vaddps (%0), %%ymm0, %%ymm0\n\tvaddps 32(%0), %%ymm1, %%ymm1\n\t"
      "addq $64, %0\n\tcmpq %1, %0\n\tjb 1b"
      : "+r"(a)
      : "r"(end)
      : "xmm0", "xmm1", "cc");
}

void eight_vectors(const float* a, long n) {
  load_add_pass(a, static_cast<std::size_t>(n * n) / 64 * 64);
}

// Down the columns: one chain, the column order's pattern; eight chains
// taking the rows in turn, the column walk's.
void column(const float* a, long n) {
  float s = 0.0f;
  for (long c = 0; c < n; ++c) {
    const float* p = a + c;
    asm volatile("1:\n\tvaddss (%0), %1, %1\n\taddq %3, %0\n\tcmpq %2, %0\n\tjb 1b"
                 : "+r"(p), "+x"(s)
                 : "r"(a + n * n), "r"(4 * n)
                 : "cc");
  }
}

void column_eight(const float* a, long n) {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, s5 = 0.0f, s6 = 0.0f, s7 = 0.0f;
  for (long c = 0; c < n; ++c) {
    const float* p = a + c;
    asm volatile(
        "1:\n\t"
        "vaddss (%0), %1, %1\n\taddq %10, %0\n\tvaddss (%0), %2, %2\n\taddq %10, %0\n\t"
        "vaddss (%0), %3, %3\n\taddq %10, %0\n\tvaddss (%0), %4, %4\n\taddq %10, %0\n\t"
        "vaddss (%0), %5, %5\n\taddq %10, %0\n\tvaddss (%0), %6, %6\n\taddq %10, %0\n\t"
        "vaddss (%0), %7, %7\n\taddq %10, %0\n\tvaddss (%0), %8, %8\n\taddq %10, %0\n\t"
        "cmpq %9, %0\n\tjb 1b"
        : "+r"(p), "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3), "+x"(s4), "+x"(s5), "+x"(s6), "+x"(s7)
        : "r"(a + (n - 7) * n), "r"(4 * n)
        : "cc");
  }
}

struct Row {
  const char* name;
  Pattern run;
  bool huge;           // on 2 MiB pages
  const char* versus;  // the pattern it is set against, or null
  const char* what;
};

constexpr Row kRows[] = {
    {"chain_l1", chain_l1, false, nullptr, "one chain of adds in L1: the chain's cost now"},
    {"chain", chain, false, "chain_l1", "the row order: one chain through the matrix"},
    {"chain_prefetch", chain_prefetch, false, "chain", "the same, prefetching 1 KiB ahead"},
    {"chain_huge", chain, true, "chain", "the same on 2 MiB pages"},
    {"six_chains", six_chains, false, "eight_chains", "the six-sum order's loads"},
    {"eight_chains", eight_chains, false, "eight_vectors", "the scalar streaming read"},
    {"two_vectors", two_vectors, false, "eight_vectors", "the vector order's main step"},
    {"eight_vectors", eight_vectors, false, nullptr, "the streaming read"},
    {"column", column, false, "chain_l1", "the column order: one chain down the columns"},
    {"column_eight", column_eight, false, "column", "eight chains down the columns"},
};
constexpr std::size_t kCount = sizeof kRows / sizeof kRows[0];
constexpr std::size_t kCalls = 21;

// The row of a name; kCount for none.
std::size_t index_of(const char* name) {
  std::size_t i = 0;
  while (i < kCount && (name == nullptr || std::strcmp(kRows[i].name, name) != 0)) ++i;
  return i;
}

void measure(long n) {
  const std::size_t count = static_cast<std::size_t>(n * n);
  // As the driver fills it, from rand() after srand(0); and a copy on huge
  // pages, 2 MiB-aligned, where the system grants them.
  std::vector<float> plain(count);
  std::srand(0);
  for (float& x : plain) x = static_cast<float>(std::rand()) / 2147483648.0f;
  const std::size_t huge_bytes = (4 * count + (2u << 20) - 1) / (2u << 20) * (2u << 20);
  auto* huge = static_cast<float*>(std::aligned_alloc(2u << 20, huge_bytes));
  if (huge == nullptr) throw std::bad_alloc();
  madvise(huge, huge_bytes, MADV_HUGEPAGE);
  std::memcpy(huge, plain.data(), 4 * count);

  std::vector<std::vector<double>> cost(kCount);
  for (int call = -2; call < static_cast<int>(kCalls); ++call) {  // two untimed rounds first
    for (std::size_t i = 0; i < kCount; ++i) {
      const float* a = kRows[i].huge ? huge : plain.data();
      kRows[i].run(a, n);  // once more untimed, so that each timed call follows its own
      const std::uint64_t t0 = __rdtsc();
      kRows[i].run(a, n);
      const std::uint64_t t1 = __rdtsc();
      if (call >= 0) cost[i].push_back(static_cast<double>(t1 - t0) / static_cast<double>(count));
    }
  }
  std::free(huge);
  std::printf("n = %ld (%.4g MiB), counter cycles per element, median [10%% 90%%] of %zu calls\n",
              n, 4.0 * static_cast<double>(count) / (1 << 20), kCalls);
  for (std::size_t i = 0; i < kCount; ++i) {
    std::printf("  %-14s %7.3f [%7.3f %7.3f]", kRows[i].name, quantile(cost[i], 0.5),
                quantile(cost[i], 0.1), quantile(cost[i], 0.9));
    const std::size_t v = index_of(kRows[i].versus);
    if (v < kCount) {
      std::vector<double> ratio;
      for (std::size_t c = 0; c < kCalls; ++c) ratio.push_back(cost[i][c] / cost[v][c]);
      std::printf("  / %-13s %5.2f", kRows[v].name, quantile(ratio, 0.5));
    } else {
      std::printf("  %21s", "");
    }
    std::printf("  %s\n", kRows[i].what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s N [N...]  (matrix sizes, 16 or more)\n", argv[0]);
    return 2;
  }
  for (int k = 1; k < argc; ++k) {
    const long n = whole_number(argv[k], 16, 46340);
    if (n < 0) {
      std::fprintf(stderr, "%s: n = %s: from 16 to 46340\n", argv[0], argv[k]);
      return 2;
    }
    try {
      measure(n);
    } catch (const std::bad_alloc&) {
      // The tables of the sizes before it are printed: they stay.
      std::fprintf(stderr, "%s: n = %ld: not enough memory for its matrix and a copy (%.0f MiB)\n",
                   argv[0], n, 8.0 * static_cast<double>(n) * static_cast<double>(n) / (1 << 20));
      return 1;
    }
  }
  return 0;
}
