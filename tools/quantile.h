#ifndef SUMBENCH_TOOLS_QUANTILE_H_
#define SUMBENCH_TOOLS_QUANTILE_H_

#include <algorithm>
#include <cstddef>
#include <vector>

// The q-quantile of the samples, as the sample of rank floor(q * (size - 1))
// from 0: for an odd count and q = 0.5, the median. Taken by value, as it
// reorders them. At least one sample.
inline double quantile(std::vector<double> samples, double q) {
  const auto rank =
      samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), rank, samples.end());
  return *rank;
}

#endif  // SUMBENCH_TOOLS_QUANTILE_H_
