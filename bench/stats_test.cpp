// The benchmark's statistics on fixed data: what pairs with what, how wide
// the interval is, what the verdict rests on, and that rounds are shuffled.
#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

namespace {

TEST(PairedRatio, PairsRunsOfTheSameRound)
{
  // Each round twice as slow for both: paired, every ratio is 1; paired
  // any other way they would spread from 1/5 to 5.
  const std::vector<double> a{1, 2, 3, 4, 5};
  const std::vector<double> b{1, 2, 3, 4, 5};
  std::mt19937 rng(1);
  const stats::Interval ratio = stats::paired_ratio(a, b, rng);
  EXPECT_DOUBLE_EQ(ratio.median, 1.0);
  EXPECT_DOUBLE_EQ(ratio.low, 1.0);
  EXPECT_DOUBLE_EQ(ratio.high, 1.0);
  EXPECT_EQ(ratio.n, 5U);
}

TEST(PairedRatio, TheIntervalIsTheBootstrapsNinetyFivePercent)
{
  // Ratios 1..101: the median is 51, and the 95 % interval of a resampled
  // median of 101 spread values is 41 to 61 with any seed (90 % gives 42
  // to 59, 98 % 39 to 63).
  std::vector<double> a;
  for (int i = 1; i <= 101; ++i)
    a.push_back(i);
  const std::vector<double> b(a.size(), 1.0);
  for (unsigned seed : {1U, 2U, 20261224U}) {
    std::mt19937 rng(seed);
    const stats::Interval ratio = stats::paired_ratio(a, b, rng);
    EXPECT_DOUBLE_EQ(ratio.median, 51.0);
    EXPECT_GE(ratio.low, 40.5) << seed;
    EXPECT_LE(ratio.low, 42.0) << seed;
    EXPECT_GE(ratio.high, 60.0) << seed;
    EXPECT_LE(ratio.high, 61.5) << seed;
  }
}

TEST(PairedRatio, RestsOnFourThousandResamples)
{
  // Over 64 rounds each draw takes exactly one number from the generator
  // (64 divides its range): 4000 resamples of 64 draws, and nothing else.
  std::vector<double> a;
  for (int i = 1; i <= 64; ++i)
    a.push_back(i);
  const std::vector<double> b(a.size(), 1.0);
  std::mt19937 rng(7);
  (void)stats::paired_ratio(a, b, rng);
  std::mt19937 expected(7);
  expected.discard(4000ULL * 64);
  EXPECT_TRUE(rng == expected);
}

TEST(PairedRatio, RoundsWithoutADenominatorOrWithAFailedRunAreLeftOut)
{
  std::mt19937 rng(1);
  const double failed = std::numeric_limits<double>::quiet_NaN();
  // Marked NaN, a failed run that ended at once cannot pull the median down.
  const stats::Interval ratio =
      stats::paired_ratio({2, 9, failed, 2, 2}, {1, 0, 1, failed, 1}, rng);
  EXPECT_DOUBLE_EQ(ratio.median, 2.0);
  EXPECT_EQ(ratio.n, 2U);
  EXPECT_EQ(stats::paired_ratio({1}, {0}, rng).n, 0U);
  EXPECT_EQ(stats::verdict(stats::paired_ratio({failed}, {1}, rng), 1.1), "no data");
  EXPECT_DOUBLE_EQ(stats::percentile({1, failed, 3}, 0.5), 2.0);
}

TEST(PercentileInterval, IsTheBootstrapsOfThatPercentileOverTheFiniteValues)
{
  // 1..100: the 95th percentile is 95.05, and its resamples stay near the
  // top; a median's would centre on 50.
  std::vector<double> values{std::numeric_limits<double>::quiet_NaN()};
  for (int i = 1; i <= 100; ++i)
    values.push_back(i);
  std::mt19937 rng(20261224);
  const stats::Interval p95 = stats::percentile_interval(values, 0.95, rng);
  EXPECT_DOUBLE_EQ(p95.median, 95.05);
  EXPECT_GT(p95.low, 88.0);
  EXPECT_LT(p95.low, 95.05);
  EXPECT_GT(p95.high, 95.05);
  EXPECT_LE(p95.high, 100.0);
  EXPECT_EQ(p95.n, 100U);
  EXPECT_EQ(stats::verdict(stats::percentile_interval({}, 0.95, rng), 5.0), "no data");
}

struct VerdictCase {
  const char *name;
  stats::Interval ratio;
  const char *verdict;
};

TEST(Verdict, RestsOnTheWholeIntervalNeverTheMedianAlone)
{
  const VerdictCase cases[] = {
      {"WithinTheBound", {1.00, 0.95, 1.05, 60}, "yes"},
      {"OnTheBound", {1.00, 0.95, 1.10, 60}, "yes"},
      // Its lower end on the bound: not wholly beyond it.
      {"LowerEndOnTheBound", {1.15, 1.10, 1.20, 60}, "undecided"},
      // The median is within, the interval is not.
      {"Straddles", {1.00, 0.90, 1.20, 60}, "undecided"},
      {"MedianBeyondIntervalStraddles", {1.15, 1.05, 1.20, 60}, "undecided"},
      {"WhollyBeyond", {1.30, 1.20, 1.40, 60}, "**no**"},
      {"NoRounds", {0, 0, 0, 0}, "no data"},
  };
  for (const VerdictCase &c : cases)
    EXPECT_EQ(stats::verdict(c.ratio, 1.10), c.verdict) << c.name;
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

} // namespace
