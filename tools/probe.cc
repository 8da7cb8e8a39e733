// The sweep's probe of the machine, in counter cycles.
//
//   probe            before every run, on the CPU the run is about to use: how
//                    that CPU runs right now, in about 3 ms, as the
//                    readings below, each the median of its timings
//   probe --far      the same, and the memory side too, before a run whose
//                    matrix lies beyond L2: its block of 8 MiB takes ten times
//                    as long as the rest, which a run within L2 would pay for
//                    a reading that does not judge it
//   probe --machine  once per sweep: the counter's rate in cycles per second
//
// The readings come one per line, "name = value", in the order of kReadings,
// the names of the sweep's table of parameters (sumbench_sweep/machine.py).
// The timed loops are written in assembly, so that no compiler or flag can
// change what they measure.

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "load_add.h"

namespace {

using Ticks = std::uint64_t;

// Dependent instructions per block of a latency chain; CHAIN is the same
// number for the assembler's .rept.
#define CHAIN "1000"
constexpr int kChain = 1000;

// Counter cycles per instruction of `block`, a chain of kChain dependent
// instructions, run `blocks` times over.
template <typename Block>
double per_instruction(int blocks, Block block) {
  return timed(11, static_cast<double>(blocks) * kChain, [blocks, &block] {
    for (int b = 0; b < blocks; ++b) block();
  });
}

// A dependent chain of register adds takes one core cycle per add on every
// x86-64 core. The addend is a register: a core may resolve a chain of adds
// of an immediate at rename, several to a cycle.
double add_chain(int blocks) {
  std::uint64_t x = 0;
  return per_instruction(blocks, [&x] {
    asm volatile(".rept " CHAIN "\n\taddq %1, %0\n\t.endr" : "+r"(x) : "r"(std::uint64_t{1}));
  });
}

// Core cycles per counter cycle. A core's clock ramps up over 5 to 20 ms of
// work, and moves with its load: the chain is read until two readings in a
// row agree within 1%, each over about a quarter of a millisecond, for at
// most about 20 ms.
double ratio() {
  double last = add_chain(100);
  for (int reading = 0; reading < 80; ++reading) {
    const double now = add_chain(100);
    if (std::fabs(now - last) <= 0.01 * last) return 1.0 / now;
    last = now;
  }
  return 1.0 / last;
}

// The same from a dependent chain of multiplies, 3 core cycles each on every
// x86-64 core of the last fifteen years: where the two disagree, neither can
// be trusted.
double ratio_imul() {
  std::uint64_t x = 1;
  return 3.0 / per_instruction(20, [&x] {
           asm volatile(".rept " CHAIN "\n\timulq %1, %0\n\t.endr"
                        : "+r"(x)
                        : "r"(std::uint64_t{1}));
         });
}

// One dependent chain of scalar adds in registers, per add, adding zero so
// that the value never leaves the normal range.
double add() {
  return per_instruction(2, [] {
    asm volatile("vxorps %%xmm1, %%xmm1, %%xmm1\n\t.rept " CHAIN
                 "\n\tvaddss %%xmm1, %%xmm0, %%xmm0\n\t.endr"
                 :
                 :
                 : "xmm0", "xmm1");
  });
}

// The block of the readings from L1, filled with 1.0.
constexpr std::size_t kBlock = kLoadBlock;
alignas(64) float block[kBlock];

double load() { return load_probe(block); }

// The memory side, counter cycles per float: the load probe's loop over a
// block of 8 MiB, beyond any core's L2 (2 MiB on the largest we know), so
// that it reads the shared last-level cache, or memory, where other tenants'
// traffic slows a matrix beyond L2 and not a block in L1. The median of 5
// passes, after one that brings the block in from wherever it was.
double load_far() {
  constexpr std::size_t kFar = std::size_t{8} << 20 >> 2;
  std::vector<float> far(kFar, 1.0f);
  load_add_pass(far.data(), kFar);
  return timed(5, double{kFar}, [&far] { load_add_pass(far.data(), kFar); });
}

// The vector order's main step, per step of 16 floats: two chains of 256-bit
// adds from memory, 32 bytes apart, in the vector build's loop on a 64-byte
// boundary, over the block. Each pass ends in a branch that the predictor
// misses, which costs a few hundred counter cycles on some cores: 16 passes
// make that a few percent.
double vector_step() {
  constexpr int kPasses = 16;
  return timed(21, double{kPasses} * kBlock / 16, [] {
    for (int pass = 0; pass < kPasses; ++pass) {
      const float* p = block;
      asm volatile(
          "vxorps %%xmm0, %%xmm0, %%xmm0\n\tvxorps %%xmm1, %%xmm1, %%xmm1\n\t"
          ".p2align 6\n1:\n\t"
          "vaddps (%0), %%ymm0, %%ymm0\n\tvaddps 32(%0), %%ymm1, %%ymm1\n\t"
          "addq $64, %0\n\tcmpq %1, %0\n\tjb 1b"
          : "+r"(p)
          : "r"(block + kBlock)
          : "xmm0", "xmm1", "cc");
    }
  });
}

// 8 independent chains of scalar adds from memory over the block, per add:
// the scalar orders' additions through the add pipes.
double scalar_load_add() {
  constexpr int kPasses = 4;
  return timed(21, double{kPasses} * kBlock, [] {
    for (int pass = 0; pass < kPasses; ++pass) {
      for (const float* p = block; p < block + kBlock; p += 8) {
        asm volatile(
            "vaddss 0(%0), %%xmm0, %%xmm0\n\tvaddss 4(%0), %%xmm1, %%xmm1\n\t"
            "vaddss 8(%0), %%xmm2, %%xmm2\n\tvaddss 12(%0), %%xmm3, %%xmm3\n\t"
            "vaddss 16(%0), %%xmm4, %%xmm4\n\tvaddss 20(%0), %%xmm5, %%xmm5\n\t"
            "vaddss 24(%0), %%xmm6, %%xmm6\n\tvaddss 28(%0), %%xmm7, %%xmm7"
            :
            : "r"(p)
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
      }
    }
  });
}

// The counter's resolution: the greatest common divisor of the differences of
// back-to-back readings, the largest of 10 trials: a reading taken across an
// interrupt or a move to another CPU can break one trial's divisor, not all.
double step() {
  std::uint64_t best = 0;
  for (int trial = 0; trial < 10; ++trial) {
    std::uint64_t divisor = 0;
    Ticks last = __rdtsc();
    for (int i = 0; i < 200; ++i) {
      const Ticks now = __rdtsc();
      divisor = std::gcd(divisor, now - last);
      last = now;
    }
    best = std::max(best, divisor);
  }
  return static_cast<double>(best);
}

// Counter cycles per second, against the system's steady clock.
double hz() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const Ticks t0 = __rdtsc();
  while (clock::now() - start < std::chrono::milliseconds(50)) {
  }
  const Ticks ticks = __rdtsc() - t0;
  return static_cast<double>(ticks) / std::chrono::duration<double>(clock::now() - start).count();
}

struct Reading {
  const char* name;
  double (*read)();
  bool far = false;  // read by --far only
  int digits = 6;    // significant digits printed
};

// The ratio first: its wait for a steady clock warms the core for the rest
// and for the run that follows. Then again last, as the clock is nearest the
// run's: it can step while the probe runs.
constexpr Reading kReadings[] = {
    {"ratio", ratio},
    {"ratio_imul", ratio_imul},
    {"load", load},
    {"load_far", load_far, true},
    {"add", add},
    {"vector_step", vector_step},
    {"scalar_load_add", scalar_load_add},
    {"step", step},
    {"ratio_end", ratio},
};
constexpr Reading kMachine[] = {{"hz", hz, false, 10}};

template <std::size_t N>
void print(const Reading (&readings)[N], bool far) {
  std::fill(block, block + kBlock, 1.0f);
  for (const Reading& r : readings) {
    if (far || !r.far) std::printf("%s = %.*g\n", r.name, r.digits, r.read());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool flag = argc == 2;
  if (argc == 1 || (flag && std::strcmp(argv[1], "--far") == 0)) {
    print(kReadings, flag);
  } else if (flag && std::strcmp(argv[1], "--machine") == 0) {
    print(kMachine, false);
  } else {
    std::fprintf(stderr, "usage: %s [--far | --machine]\n", argv[0]);
    return 2;
  }
  return 0;
}
