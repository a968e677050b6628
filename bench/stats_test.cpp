// The benchmark's statistics: what pairs with what, which order statistics
// bound a quantile, what a verdict rests on, that rounds are shuffled, and,
// on simulated series with fixed seeds, how often each verdict rule says
// "yes" where the truth sits on the bound and how often it decides at a
// clear distance from it.
#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> one_to(int n)
{
  std::vector<double> values;
  for (int i = 1; i <= n; ++i)
    values.push_back(i);
  return values;
}

TEST(PairedRatio, PairsRunsOfTheSameRound)
{
  // Each round twice as slow for both: paired, every ratio is 1; paired
  // any other way they would spread from 1/5 to 5.
  const std::vector<double> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const stats::Interval ratio = stats::paired_ratio(a, a, 0.025);
  EXPECT_DOUBLE_EQ(ratio.median, 1.0);
  EXPECT_DOUBLE_EQ(ratio.low, 1.0);
  EXPECT_DOUBLE_EQ(ratio.high, 1.0);
  EXPECT_EQ(ratio.n, 10U);
}

TEST(PairedRatio, RoundsWithoutADenominatorOrWithAFailedRunAreLeftOut)
{
  // Marked NaN, a failed run that ended at once cannot pull the median down.
  // A negative denominator is no run time either.
  const stats::Interval ratio =
      stats::paired_ratio({2, 9, kNaN, 2, 2, 5}, {1, 0, 1, kNaN, 1, -1}, 0.025);
  EXPECT_DOUBLE_EQ(ratio.median, 2.0);
  EXPECT_EQ(ratio.n, 2U);
  EXPECT_EQ(stats::paired_ratio({1}, {0}, 0.025).n, 0U);
  EXPECT_EQ(stats::verdict(stats::paired_ratio({kNaN}, {1}, 0.025), 1.1), "no data");
  EXPECT_DOUBLE_EQ(stats::percentile({1, kNaN, 3}, 0.5), 2.0);
}

TEST(Binomial, CumulativeChancesAreExact)
{
  EXPECT_NEAR(stats::binomial_cdf(10, 0.5, 1), 11.0 / 1024, 1e-12);
  EXPECT_NEAR(stats::binomial_cdf(10, 0.5, 5), 638.0 / 1024, 1e-12);
  EXPECT_DOUBLE_EQ(stats::binomial_cdf(10, 0.5, 10), 1.0);
  // Where the coefficients themselves would overflow a double.
  EXPECT_NEAR(stats::binomial_cdf(2000, 0.5, 999), 0.5 - 0.0089193, 1e-6);
}

struct RankCase {
  const char *name;
  int n;
  double p;
  double alpha;
  double low; // the rank's value, 1..n; -1 or n + 1: none exists
  double high;
};

TEST(QuantileInterval, BoundsAreTheOrderStatisticsOfExactRank)
{
  const RankCase cases[] = {
      // P(B >= 9) = 11/1024 <= 0.025 < P(B >= 8) = 56/1024.
      {"MedianOfTen", 10, 0.5, 0.025, 2, 9},
      // 11/1024 > 0.01: one rank further out on each side.
      {"MedianOfTenAtOnePerCent", 10, 0.5, 0.01, 1, 10},
      {"MedianOfFive", 5, 0.5, 0.025, -1, 6},
      // 0.95^71 = 0.0262 > 0.025 >= 0.95^72 = 0.0249: the slowest run
      // bounds the p95 only from 72 runs on, and nothing does before.
      {"P95Of71", 71, 0.95, 0.025, 63, 72},
      {"P95Of72", 72, 0.95, 0.025, 64, 72},
      {"P95Of120", 120, 0.95, 0.025, 109, 119},
  };
  for (const RankCase &c : cases) {
    const stats::Interval interval = stats::quantile_interval(one_to(c.n), c.p, c.alpha);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(interval.low, c.low < 0 ? -inf : c.low) << c.name;
    EXPECT_EQ(interval.high, c.high > c.n ? inf : c.high) << c.name;
    EXPECT_EQ(interval.n, static_cast<std::size_t>(c.n)) << c.name;
  }
  const stats::Interval with_nan = stats::quantile_interval({kNaN, 1, 2, 3}, 0.5, 0.025);
  EXPECT_EQ(with_nan.n, 3U);
  EXPECT_DOUBLE_EQ(with_nan.median, 2.0);
}

struct DesignCase {
  stats::Design design;
  int looks;
};

TEST(Design, EveryLookSpendsItsShareAndAShortLastBatchIsALook)
{
  const DesignCase cases[] = {
      {{40, 400}, 10}, {{20, 200}, 10}, {{20, 100}, 5}, {{30, 100}, 4}, // 30, 60, 90, then 100
      {{120, 120}, 1}, {{40, 30}, 1},
  };
  for (const DesignCase &c : cases) {
    EXPECT_EQ(c.design.looks(), c.looks) << c.design.batch << " up to " << c.design.cap;
    EXPECT_DOUBLE_EQ(c.design.alpha(), 0.025 / c.looks)
        << c.design.batch << " up to " << c.design.cap;
  }
  EXPECT_DOUBLE_EQ((stats::Design{20, 100, 0.05}).alpha(), 0.01);
}

struct VerdictCase {
  const char *name;
  stats::Interval interval;
  const char *verdict;
};

TEST(Verdict, RestsOnTheWholeIntervalNeverTheMedianAlone)
{
  const double inf = std::numeric_limits<double>::infinity();
  const VerdictCase cases[] = {
      {"WithinTheBound", {1.00, 0.95, 1.05, 60}, "yes"},
      {"OnTheBound", {1.00, 0.95, 1.10, 60}, "yes"},
      // Its lower end on the bound: not wholly beyond it.
      {"LowerEndOnTheBound", {1.15, 1.10, 1.20, 60}, "undecided"},
      // The median is within, the interval is not.
      {"Straddles", {1.00, 0.90, 1.20, 60}, "undecided"},
      {"MedianBeyondIntervalStraddles", {1.15, 1.05, 1.20, 60}, "undecided"},
      {"WhollyBeyond", {1.30, 1.20, 1.40, 60}, "**no**"},
      {"NoUpperBoundYet", {1.00, 0.90, inf, 60}, "undecided"},
      {"NoLowerBoundButBeyond", {1.30, -inf, inf, 5}, "undecided"},
      {"NoRounds", {0, 0, 0, 0}, "no data"},
  };
  for (const VerdictCase &c : cases)
    EXPECT_EQ(stats::verdict(c.interval, 1.10), c.verdict) << c.name;
}

TEST(Verdict, AFailedRunOfTheToolIsNoWhateverTheInterval)
{
  // Its round is left out of the ratios, so the interval alone would still
  // read "yes" for a series in which half the tool's runs failed.
  const stats::Interval within{1.00, 0.95, 1.05, 60};
  EXPECT_EQ(stats::verdict(within, 1.10, 0), "yes");
  EXPECT_EQ(stats::verdict(within, 1.10, 1), "**no**: 1 failed run");
  EXPECT_EQ(stats::verdict(within, 1.10, 30), "**no**: 30 failed runs");
  EXPECT_EQ(stats::verdict({0, 0, 0, 0}, 1.10, 2), "**no**: 2 failed runs");
}

TEST(Verdict, ACountHoldsOnlyWhenItHoldsInEveryRunAndNoRunFailed)
{
  const struct {
    const char *name;
    std::vector<double> counts;
    double want;
    int failed;
    const char *verdict;
  } cases[] = {
      {"EveryRun", {1, 1, 1}, 1, 0, "yes"},
      {"OneRunMore", {1, 2, 1}, 1, 0, "**no**"},
      {"OneRunFewer", {1, 0, 1}, 1, 0, "**no**"},
      {"NoneOfAnyWake", {0, 0}, 0, 0, "yes"},
      // A run that failed at once shows one thread.
      {"AFailedRun", {1, 1}, 1, 1, "**no**: 1 failed run"},
      {"NoRuns", {}, 1, 0, "no data"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stats::every_run(c.counts, c.want, c.failed), c.verdict) << c.name;
}

TEST(RoundOrders, EveryRoundRunsEachClientOnceInAFreshOrder)
{
  std::mt19937 rng(20261224);
  const auto orders = stats::round_orders(60, 5, rng);
  ASSERT_EQ(orders.size(), 60U);
  std::set<std::vector<std::size_t>> distinct;
  std::vector<int> first(5, 0);
  for (const auto &order : orders) {
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    distinct.insert(order);
    ++first[order.front()];
  }
  // 120 orders are possible; 60 rounds drawn at random repeat few of them,
  // and every client leads some rounds.
  EXPECT_GT(distinct.size(), 40U);
  for (int count : first)
    EXPECT_GT(count, 0);
}

// --- error rates on simulated series --------------------------------------

// Per-round ratios as the benchmark sees them: log-normal around a true
// median, with a spread of 0.15 in the logarithm, wider than the null
// control's on a machine of this kind.
constexpr double kSpread = 0.15;

using stats::Rates;

// How a series of per-round ratios with true median `truth` is judged
// against `bound` by the rule the benchmark applies: batches of `batch`
// rounds up to `cap`, a look after each, stopping at the first decided one,
// each look at the level its design gives it (or at 2.5 % itself where
// `spend` is false, to show what spending buys). Rounds independent unless
// lag1 says otherwise.
Rates median_rule(double truth, double bound, int batch, int cap, bool spend, unsigned seed,
                  double lag1 = 0, int series = 2000)
{
  const stats::Design design{batch, cap};
  const double total = spend ? stats::kTotalAlpha : stats::kTotalAlpha * design.looks();
  return stats::simulate(stats::Design{batch, cap, total}, truth, bound, kSpread, lag1, series,
                         seed);
}

TEST(ErrorRates, MedianAtTheBoundSaysYesAtMostTwoAndAHalfPerCentHoweverOftenItLooks)
{
  // The round trip's batches (40 up to 400) and the others' (20 up to 200
  // or 100); a fixed design is the one-look case.
  const struct {
    int batch;
    int cap;
  } designs[] = {{40, 400}, {20, 200}, {20, 100}, {120, 120}};
  for (const auto &d : designs) {
    const Rates at_bound = median_rule(1.05, 1.05, d.batch, d.cap, true, 1);
    EXPECT_LE(at_bound.yes, 0.025) << d.batch << " up to " << d.cap;
    // The other way round, just as rarely "no".
    EXPECT_LE(at_bound.no, 0.025) << d.batch << " up to " << d.cap;
  }
}

TEST(ErrorRates, LookingAfterEveryBatchAtTheFullLevelWouldSayYesFarMoreOften)
{
  // Why each look spends only its share: at 2.5 % a look, ten looks say
  // "yes" at the bound several times as often.
  EXPECT_GT(median_rule(1.05, 1.05, 40, 400, false, 1).yes, 0.05);
}

// As the benchmark runs a series: its cap sized from its first batch, up
// to the phase's most.
Rates as_run(double truth, int batch, int most, double lag1, int series, unsigned seed)
{
  return stats::simulate(stats::Design{batch, most}, truth, 1.05, kSpread, lag1, series, seed,
                         most);
}

TEST(ErrorRates, MedianFivePerCentInsideTheBoundIsDecidedYes)
{
  // The power docs/benchmarks.md states for the designs the benchmark runs
  // (94.3 % and 75.8 % over 24000 series; 4000 here, a standard error
  // of 0.4 and 0.7 points).
  EXPECT_GE(as_run(1.0, 40, 400, 0, 4000, 2).yes, 0.92);
  EXPECT_GE(as_run(1.0, 20, 200, 0, 4000, 3).yes, 0.72);
  // Beyond the bound by as much, as surely "no".
  EXPECT_GE(as_run(1.05 * 1.05, 40, 400, 0, 4000, 4).no, 0.92);
}

TEST(ErrorRates, RoundsCorrelatedAsMuchAsMeasuredKeepTheRateWithinItsBound)
{
  // Lag-1 autocorrelations of -0.23 to +0.19 were measured across the
  // targets. Each look widens its interval for the correlation it
  // measures, so that neither rate passes 2.5 % at the bound. Rates near
  // 1.3 % at +0.19 (4000 series: a standard error of 0.18 points); at
  // +0.6 (below) the rate comes within a point of its bound, so 24000
  // series give it a standard error of 0.09.
  for (const double lag1 : {-0.23, 0.19}) {
    for (const auto &[batch, most] : {std::pair{40, 400}, std::pair{20, 200}}) {
      const Rates at_bound = as_run(1.05, batch, most, lag1, 4000, 1);
      EXPECT_LE(at_bound.yes, 0.025) << lag1 << ", " << batch << " up to " << most;
      EXPECT_LE(at_bound.no, 0.025) << lag1 << ", " << batch << " up to " << most;
    }
  }
}

TEST(ErrorRates, StronglyCorrelatedRoundsKeepTheRateWithinItsBoundToo)
{
  const Rates strongly = as_run(1.05, 40, 400, 0.6, 24000, 1);
  EXPECT_LE(strongly.yes, 0.025);
  EXPECT_LE(strongly.no, 0.025);
}

TEST(Widening, CorrelatedRoundsWidenTheIntervalAndNoOtherDoes)
{
  // Logarithms 1 to 9 in order have a lag-1 r of about +0.67: the bounds
  // move away from the median by sqrt(1.67 / 0.33) in the logarithm.
  std::vector<double> rising;
  for (int i = 1; i <= 9; ++i)
    rising.push_back(std::exp(0.01 * i));
  const std::vector<double> ones(rising.size(), 1.0);
  const stats::Interval widened = stats::paired_ratio(rising, ones, 0.1);
  const stats::Interval plain = stats::quantile_interval(rising, 0.5, 0.1);
  const double factor = stats::lag1_widening(widened.lag1);
  EXPECT_GT(factor, 2.0);
  EXPECT_NEAR(std::log(widened.high / widened.median), factor * std::log(plain.high / plain.median),
              1e-12);
  EXPECT_NEAR(std::log(widened.median / widened.low), factor * std::log(plain.median / plain.low),
              1e-12);
  // The same values alternating (a negative r) keep the plain interval.
  const stats::Interval alternating =
      stats::paired_ratio({rising[0], rising[8], rising[1], rising[7], rising[2], rising[6],
                           rising[3], rising[5], rising[4]},
                          ones, 0.1);
  EXPECT_LT(alternating.lag1, 0);
  EXPECT_DOUBLE_EQ(alternating.high, plain.high);
  EXPECT_DOUBLE_EQ(alternating.low, plain.low);
}

TEST(PairedRatio, ARunThatEndedInsideItsWaitCountsAgainstIt)
{
  // Overheads: a run that ended before its 500 ms wait was over gives a
  // negative figure, which must not read as a very fast run.
  const std::vector<double> tool{-5, -5, -5, 1, 1, 1, 1};
  const std::vector<double> other(tool.size(), 1.0);
  const stats::Interval ratio = stats::paired_ratio(tool, other, 0.025);
  EXPECT_EQ(ratio.n, tool.size());
  EXPECT_GE(ratio.median, 1.0);
  EXPECT_EQ(stats::verdict(ratio, 1.1), "undecided");
  EXPECT_NE(stats::verdict(stats::paired_ratio({-5, -5, -5, -5, -5, -5, -5}, other, 0.025), 1.1),
            "yes");
}

TEST(Simulation, CorrelatedRoundsKeepTheStatedSpreadAndCorrelation)
{
  for (const double lag1 : {0.0, 0.5, -0.3}) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> logs;
    double last = 0.25 * noise(rng);
    for (int i = 0; i < 200000; ++i)
      logs.push_back(last = stats::ar1_next(last, 0.25, lag1, noise(rng)));
    const auto n = static_cast<double>(logs.size());
    double mean = 0;
    for (double v : logs)
      mean += v / n;
    double square = 0;
    for (double v : logs)
      square += (v - mean) * (v - mean) / (n - 1);
    EXPECT_NEAR(std::sqrt(square), 0.25, 0.0025) << "lag1 " << lag1;
    EXPECT_NEAR(stats::lag1_autocorrelation(logs), lag1, 0.01) << "lag1 " << lag1;
  }
}

TEST(Spread, OfLogRatiosAndTheirLag1AutocorrelationInRoundOrder)
{
  EXPECT_DOUBLE_EQ(stats::lag1_autocorrelation({1, 2, 3, 4, 5}), 0.4);
  EXPECT_DOUBLE_EQ(stats::lag1_autocorrelation({1, -1, 1, -1}), -0.75);
  EXPECT_TRUE(std::isnan(stats::lag1_autocorrelation({1, 2})));
  EXPECT_DOUBLE_EQ(stats::robust_spread({1, 2, 3, 4, 100, kNaN}), 1.4826);
  const stats::Interval ratio = stats::paired_ratio({2, 4, kNaN, 8}, {1, 1, 1, 1}, 0.025);
  EXPECT_NEAR(ratio.lag1, 0.0, 1e-12);
  EXPECT_NEAR(ratio.spread, 1.4826 * std::log(2.0), 1e-12);
  EXPECT_TRUE(std::isnan(stats::quantile_interval({1, 2, 3}, 0.5, 0.025).spread));
}

TEST(SizedCaps, FollowTheSpreadInWholeBatchesUpToTheMost)
{
  // At 0.15 the round trip's design decides 5 % inside with 95 % in
  // about 300 rounds; twice the spread takes about four times as many.
  const int at_015 = stats::sized_cap(40, 0.15, 0.05, 0.95, 4000);
  const int at_030 = stats::sized_cap(40, 0.30, 0.05, 0.95, 4000);
  EXPECT_EQ(at_015 % 40, 0);
  EXPECT_GT(at_015, 200);
  EXPECT_LT(at_015, 400);
  EXPECT_GT(at_030, 3.5 * at_015);
  EXPECT_LT(at_030, 4.5 * at_015);
  EXPECT_EQ(stats::sized_cap(40, 0.0, 0.05, 0.95, 4000), 40);
  EXPECT_EQ(stats::sized_cap(40, 0.42, 0.05, 0.95, 400), 400);
  EXPECT_EQ(stats::sized_cap(40, std::nan(""), 0.05, 0.95, 400), 400);
}

TEST(ErrorRates, ACapSizedFromTheFirstBatchKeepsTheRateAndReachesThePower)
{
  // At a spread of 0.25, measured here, the fixed 400 decides 5 % inside
  // only two times in three; sized from the first batch, the series
  // reaches the power stated, and still says "yes" at the bound at most
  // 2.5 % of the time.
  const stats::Design design{40, 4000};
  const Rates at_bound = stats::simulate(design, 1.05, 1.05, 0.25, 0, 400, 11, 4000);
  EXPECT_LE(at_bound.yes, 0.025);
  EXPECT_LE(at_bound.no, 0.025);
  EXPECT_GE(stats::simulate(design, 1.0, 1.05, 0.25, 0, 400, 12, 4000).yes, 0.9);
  EXPECT_LT(stats::simulate(stats::Design{40, 400}, 1.0, 1.05, 0.25, 0, 400, 12).yes, 0.8);
}

// The deadline's rule: its p95 from a fixed number of runs, one look.
Rates p95_rule(double true_p95, double bound, int runs, unsigned seed, int series = 2000)
{
  std::mt19937 rng(seed);
  // Late exits spread as measured: about 3 ms, with a long right tail.
  const double sigma = 0.12;
  const double z95 = 1.6448536269514722;
  std::lognormal_distribution<double> late(std::log(true_p95) - z95 * sigma, sigma);
  int yes = 0;
  int no = 0;
  for (int s = 0; s < series; ++s) {
    std::vector<double> values(static_cast<std::size_t>(runs));
    for (double &v : values)
      v = late(rng);
    const std::string said = stats::verdict(stats::quantile_interval(values, 0.95, 0.025), bound);
    yes += said == "yes";
    no += said == "**no**";
  }
  return {static_cast<double>(yes) / series, static_cast<double>(no) / series};
}

TEST(ErrorRates, P95AtTheBoundSaysYesAtMostTwoAndAHalfPerCent)
{
  EXPECT_LE(p95_rule(5.0, 5.0, 120, 5).yes, 0.025);
  EXPECT_LE(p95_rule(5.0, 5.0, 120, 6).no, 0.025);
  // Too few runs for a bound: never "yes", whatever the runs.
  EXPECT_EQ(p95_rule(1.0, 5.0, 60, 7, 200).yes, 0.0);
}

TEST(ErrorRates, P95WellInsideTheBoundIsDecidedYes)
{
  // As measured here, a p95 of about 3.5 ms against 5 ms.
  EXPECT_GE(p95_rule(3.5, 5.0, 120, 8).yes, 0.99);
}

} // namespace
