// The benchmark's statistics: percentiles, ratios paired by round with a
// bootstrap interval, the verdict taken from that interval, and the order
// in which each round runs its clients.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace stats {

// Linear between the nearest ranks, over the finite values; 0 for none.
double percentile(std::vector<double> values, double p);
double median(const std::vector<double> &values);

struct Interval {
  double median;
  double low;
  double high;
  std::size_t n; // the rounds it rests on
};

// The median of the ratios a[i] / b[i] of runs made in the same round, with
// a 95 % interval from the bootstrap: the rounds resampled with replacement
// 4000 times, the 2.5th and 97.5th percentiles of the resampled medians.
// Pairing by round cancels what the machine did during that round. A round
// whose denominator is not positive, or where either run failed (NaN), is
// left out; n counts those that remain.
Interval paired_ratio(const std::vector<double> &a, const std::vector<double> &b,
                      std::mt19937 &rng);

// The p-th percentile of values with a 95 % interval from the same
// bootstrap; n counts the finite values.
Interval percentile_interval(const std::vector<double> &values, double p, std::mt19937 &rng);

// Met when the whole interval is within the bound, not met when it lies
// wholly beyond it, undecided when it straddles it; with no rounds, no data.
std::string verdict(const Interval &ratio, double bound);

// For each of rounds rounds, the order in which to run clients clients:
// shuffled anew every round.
std::vector<std::vector<std::size_t>> round_orders(int rounds, std::size_t clients,
                                                   std::mt19937 &rng);

} // namespace stats

#endif
