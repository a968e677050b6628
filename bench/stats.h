// The benchmark's statistics: percentiles, distribution-free intervals for a
// quantile from the order statistics, ratios paired by round, the verdict
// taken from an interval, the level each look at a series may spend, and the
// order in which each round runs its clients.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace stats {

// Linear between the nearest ranks, over the finite values; 0 for none.
double percentile(std::vector<double> values, double p);
double median(const std::vector<double> &values);

struct Interval {
  double median; // the estimate: the p-th percentile of the values
  double low;    // -inf where no order statistic is low enough
  double high;   // +inf where no order statistic is high enough
  std::size_t n; // the values it rests on
  // For paired ratios, of their logarithms in round order: the spread (a
  // normal's sigma, from the median absolute deviation) and the lag-1
  // autocorrelation; NaN otherwise, or with too few.
  double spread = std::numeric_limits<double>::quiet_NaN();
  double lag1 = std::numeric_limits<double>::quiet_NaN();
};

// Over consecutive pairs of finite values; NaN with fewer than three.
double lag1_autocorrelation(const std::vector<double> &values);
// 1.4826 times the median absolute deviation: a normal's sigma.
double robust_spread(const std::vector<double> &values);

// The chance that a binomial(n, p) count is at most k.
double binomial_cdf(std::size_t n, double p, std::size_t k);

// The p-th quantile of the finite values with bounds that each miss it with
// a chance of at most alpha, whatever the values' distribution (for any
// continuous one): the upper bound is the k-th smallest value for the
// least k with P(binomial(n, p) >= k) <= alpha, the lower bound the j-th for
// the largest j with P(binomial(n, p) < j) <= alpha. With too few values
// for such a k or j the bound is infinite: the 95th percentile needs 72
// values for its upper bound at alpha = 0.025.
Interval quantile_interval(const std::vector<double> &values, double p, double alpha);

// The median of the ratios a[i] / b[i] of runs made in the same round, with
// quantile_interval's bounds for it. Pairing by round cancels what the
// machine did during that round. A round whose denominator is not positive,
// or where either run failed (NaN), is left out; n counts those that remain.
// A numerator that is not positive counts as the largest ratio. Where the
// logarithms in round order are correlated with the last (lag1 > 0), the
// bounds move away from the median by lag1_widening in the logarithm: the
// interval assumes independent rounds, and correlated ones tell less.
Interval paired_ratio(const std::vector<double> &a, const std::vector<double> &b, double alpha);

// sqrt((1 + r) / (1 - r)) for a lag-1 autocorrelation r > 0 (at most 0.95),
// 1 otherwise: how much wider an AR(1) series' mean is than as many
// independent rounds give, which bounds how much its median is (an
// indicator's correlation, (2 / pi) asin(r), is smaller than r). A
// negative r is not trusted to narrow anything.
double lag1_widening(double lag1);
// The spread that sizing a cap needs for the widened interval: spread times
// lag1_widening.
double effective_spread(const Interval &interval);

// The chance of a false "yes" each verdict may take in all, and of a false
// "no": one side of a 95 % interval.
inline constexpr double kTotalAlpha = 0.025;

// What each of looks looks at a series may spend of a false "yes" rate of
// alpha in all: alpha / looks. By the union bound the chance that any look
// says "yes" where the truth sits on the bound stays at most alpha, however
// the series decides when to stop.
double alpha_per_look(double alpha, int looks);

// Rounds in batches of `batch` up to `cap`, with a look after each (the
// last batch may be short): every look spends an equal share of
// total_alpha, so that however a series stops, each verdict's false "yes"
// (and false "no") stays within it.
struct Design {
  int batch;
  int cap;
  double total_alpha = kTotalAlpha;
  int looks() const;
  double alpha() const;
};

// Met when the whole interval is within the bound, not met when it lies
// wholly beyond it, undecided when it straddles it; with no values, no data.
std::string verdict(const Interval &interval, double bound);
// The same, but "no" whatever the interval when a run of the tool failed:
// a failed run measures nothing, and a series with one has not met its
// targets, however the others went.
std::string verdict(const Interval &interval, double bound, int failed_runs);

// How often a design says "yes" and "no" of series whose per-round ratios
// are log-normal around truth with the given spread, each round's
// logarithm correlated with the last's by lag1 (0: independent rounds),
// judged against bound as the benchmark judges them: a look after each
// batch, stopping at the first decided one. Seeded, so that it repeats.
struct Rates {
  double yes;
  double no;
};
// The next round's logarithm of an AR(1) series after last, from a
// standard normal shock: every round's spread the given one, correlated
// with the last's by lag1.
double ar1_next(double last, double spread, double lag1, double shock);
// Each look judges the series as the benchmark does (paired_ratio, widened
// for its measured lag-1 autocorrelation). With most above 0, each series'
// cap is sized from its first batch (sized_cap at its effective_spread, for
// 95 % power 5 % inside the bound) before its first look.
// With size_apart, the cap is sized from a batch of its own that no look
// judges, rather than from the first batch the first look judges as the
// benchmark does: what sizing from the judged batch moves.
Rates simulate(const Design &design, double truth, double bound, double spread, double lag1,
               int series, unsigned seed, int most = 0, bool size_apart = false);

// The z that a standard normal exceeds with chance p.
double upper_z(double p);

// The cap a series of batches needs for a chance `power` of "yes" at a
// true ratio `inside` (0.05: 5 %) within its bound, at `spread`: about
// ((z(alpha / L) + z(1 - power)) 1.2533 spread / ln(1 + inside))^2 rounds,
// the median's interval narrowing as 1.2533 sigma / sqrt(n) a side, with L
// the looks that cap itself gives; in whole batches, from one batch up to
// `most` (most where the spread is unknown).
int sized_cap(int batch, double spread, double inside, double power, int most,
              double total_alpha = kTotalAlpha);

// "yes" when every count is want, "no" when one is not or a run failed,
// "no data" with none: for counts that must hold in every run.
std::string every_run(const std::vector<double> &counts, double want, int failed_runs);

// For each of rounds rounds, the order in which to run clients clients:
// shuffled anew every round.
std::vector<std::vector<std::size_t>> round_orders(int rounds, std::size_t clients,
                                                   std::mt19937 &rng);

} // namespace stats

#endif
