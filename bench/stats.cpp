/*
 * Paired timings become a median ratio with a distribution-free confidence interval, and that
 * interval becomes a verdict against a bound. paired_ratio takes the interval from order
 * statistics and binomial probabilities, then widens it for correlation between neighbouring
 * rounds. A Design splits its total error allowance over its looks, and sized_cap chooses how many
 * rounds to allow from a measured spread. simulate runs these same steps on generated series and
 * counts how often each verdict falls.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>

namespace stats {

namespace {

std::vector<double> finite(const std::vector<double> &values)
{
  std::vector<double> kept;
  std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
               [](double v) { return std::isfinite(v); });
  return kept;
}

// The denominators of a series simulated as its ratios.
std::vector<double> ones(std::size_t n)
{
  std::vector<double> all(n, 1.0);
  return all;
}

} // namespace

// Interpolates between the two nearest order statistics, with p from 0 to 1. For {10, 20, 40} and
// p = 0.75 the position is 1.5, halfway from 20 to 40, giving 30. With no finite value the result
// is 0, which a caller cannot tell from a measured 0.
double percentile(std::vector<double> values, double p)
{
  values = finite(values);
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  double at = p * static_cast<double>(values.size() - 1);
  auto low = static_cast<std::size_t>(at);
  // At p = 1 low is already the last index, so high must be held there.
  std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

double median(const std::vector<double> &values)
{
  return percentile(values, 0.5);
}

namespace {

// P(binomial(n, p) <= k) for every k from 0 to n, term by term in
// logarithms: n runs to thousands, where the coefficients overflow.
std::vector<double> binomial_cdfs(std::size_t n, double p)
{
  const double log_p = std::log(p);
  const double log_q = std::log1p(-p);
  const auto size = static_cast<double>(n);
  std::vector<double> cdfs(n + 1);
  double sum = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    const auto count = static_cast<double>(i);
    sum += std::exp(std::lgamma(size + 1) - std::lgamma(count + 1) - std::lgamma(size - count + 1) +
                    count * log_p + (size - count) * log_q);
    cdfs[i] = std::min(sum, 1.0);
  }
  // Rounding can leave the running sum just short of 1.
  cdfs[n] = 1.0;
  return cdfs;
}

} // namespace

double binomial_cdf(std::size_t n, double p, std::size_t k)
{
  return binomial_cdfs(n, p)[std::min(k, n)];
}

// alpha is the error allowed on each side, not on both together. With 10 values, p = 0.5 and alpha
// = 0.025, the ends are the 2nd and 9th smallest, each with a tail of 11/1024. With 5 values even
// the extremes have a tail of 1/32, so both ends stay infinite.
Interval quantile_interval(const std::vector<double> &values, double p, double alpha)
{
  std::vector<double> sorted = finite(values);
  const std::size_t n = sorted.size();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (n == 0)
    return {0, 0, 0, 0};
  std::sort(sorted.begin(), sorted.end());
  Interval interval{percentile(sorted, p), -kInf, kInf, n};
  const std::vector<double> cdfs = binomial_cdfs(n, p);
  // The k-th smallest (1-based) lies below the quantile exactly when at
  // least k values do: P(binomial(n, p) >= k) = 1 - cdf(k - 1).
  for (std::size_t k = 1; k <= n; ++k)
    if (1.0 - cdfs[k - 1] <= alpha) {
      interval.high = sorted[k - 1];
      break;
    }
  // The j-th smallest lies above it exactly when fewer than j values lie
  // below: P(binomial(n, p) <= j - 1).
  for (std::size_t j = n; j >= 1; --j)
    if (cdfs[j - 1] <= alpha) {
      interval.low = sorted[j - 1];
      break;
    }
  return interval;
}

Interval paired_ratio(const std::vector<double> &a, const std::vector<double> &b, double alpha)
{
  std::vector<double> ratios;
  std::vector<double> logs;
  // A round with a non-finite value on either side is dropped as a pair, so a[i] and b[i] stay
  // from the same round.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (std::isfinite(a[i]) && std::isfinite(b[i]) && b[i] > 0) {
      // A numerator that is not positive (a run that ended inside the
      // wait its overhead is measured from) did not do what it is timed
      // for: the worst ratio, never a good one.
      const bool measured = a[i] > 0;
      ratios.push_back(measured ? a[i] / b[i] : std::numeric_limits<double>::max());
      logs.push_back(measured ? std::log(ratios.back()) : std::nan(""));
    }
  Interval interval = quantile_interval(ratios, 0.5, alpha);
  interval.spread = robust_spread(logs);
  interval.lag1 = lag1_autocorrelation(logs);
  const double widen = lag1_widening(interval.lag1);
  // Widening acts on the logarithm of the ratio: with median 1, an upper end of 1.04 and a
  // widening of 2, the end moves to 1.04 squared, 1.0816. Infinite ends stay as they are.
  if (widen > 1 && interval.median > 0) {
    auto away = [&](double bound) {
      return std::isfinite(bound) && bound > 0
                 ? interval.median * std::pow(bound / interval.median, widen)
                 : bound;
    };
    interval.low = away(interval.low);
    interval.high = away(interval.high);
  }
  return interval;
}

// Negative or unknown correlation never narrows an interval. A lag1 of 0.6 gives sqrt(1.6 / 0.4) =
// 2; the limit of 0.95 keeps the divisor above zero.
double lag1_widening(double lag1)
{
  if (!std::isfinite(lag1) || lag1 <= 0)
    return 1;
  const double r = std::min(lag1, 0.95);
  return std::sqrt((1 + r) / (1 - r));
}

double effective_spread(const Interval &interval)
{
  return interval.spread * lag1_widening(interval.lag1);
}

// For {1, 2, 3, 4} the neighbouring products sum to 1.25 and the squares to 5, giving 0.25. Fewer
// than three finite values, or all equal ones, give NaN, which lag1_widening treats as no
// correlation.
double lag1_autocorrelation(const std::vector<double> &values)
{
  const std::vector<double> kept = finite(values);
  if (kept.size() < 3)
    return std::nan("");
  const double mean =
      std::accumulate(kept.begin(), kept.end(), 0.0) / static_cast<double>(kept.size());
  double lagged = 0;
  double squares = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    squares += (kept[i] - mean) * (kept[i] - mean);
    if (i > 0)
      lagged += (kept[i] - mean) * (kept[i - 1] - mean);
  }
  return squares > 0 ? lagged / squares : std::nan("");
}

// Built on the median distance from the median, so a few outliers hardly move it: {1, 2, 3, 4,
// 100} has a median distance of 1 and a spread of 1.4826.
double robust_spread(const std::vector<double> &values)
{
  const std::vector<double> kept = finite(values);
  if (kept.size() < 3)
    return std::nan("");
  const double centre = median(kept);
  std::vector<double> deviations;
  for (double v : kept)
    deviations.push_back(std::fabs(v - centre));
  return 1.4826 * median(deviations);
}

// Finds by bisection the z whose upper normal tail is p, about 1.96 for 0.025. The search starts
// at 0, so p above 0.5 gives 0.
double upper_z(double p)
{
  double low = 0;
  double high = 40;
  for (int i = 0; i < 200; ++i) {
    const double mid = (low + high) / 2;
    (0.5 * std::erfc(mid / std::sqrt(2.0)) > p ? low : high) = mid;
  }
  return low;
}

// With batch 20, spread 0.10, inside 0.05, power 0.95, most 200 and total_alpha 0.025, ten looks
// ask for about 131 rounds, so 140; seven looks then ask for about 124, again 140, and the loop
// settles. An unknown spread takes the largest cap.
int sized_cap(int batch, double spread, double inside, double power, int most, double total_alpha)
{
  batch = std::max(1, batch);
  most = std::max(batch, most);
  if (!std::isfinite(spread))
    return most;
  int cap = most;
  // The looks depend on the cap: a few rounds of fixing one by the other.
  for (int i = 0; i < 20; ++i) {
    const Design design{batch, cap, total_alpha};
    const double z = upper_z(design.alpha()) + upper_z(1 - power);
    const double rounds = std::pow(z * 1.2533 * spread / std::log1p(inside), 2);
    const double batches = std::ceil(std::max(rounds, 1.0) / batch);
    // Compared as doubles before the cast, so a huge spread cannot overflow int.
    const int next = batches * batch >= most ? most : static_cast<int>(batches) * batch;
    if (next == cap)
      break;
    cap = next;
  }
  return cap;
}

double ar1_next(double last, double spread, double lag1, double shock)
{
  // The innovation's share keeps every round's spread the stated one.
  return lag1 * last + spread * std::sqrt(1 - lag1 * lag1) * shock;
}

// Returns the shares of series ending in "yes" and in "no"; one still undecided at its cap counts
// in neither. The same seed repeats the same series.
Rates simulate(const Design &design, double truth, double bound, double spread, double lag1,
               int series, unsigned seed, int most, bool size_apart)
{
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  int yes = 0;
  int no = 0;
  for (int s = 0; s < series; ++s) {
    std::vector<double> ratios;
    Design sized = design;
    // Starting at the full spread means the series needs no warm-up rounds.
    double last = spread * noise(rng);
    auto sized_from = [&](const std::vector<double> &batch) {
      const Interval first = paired_ratio(batch, ones(batch.size()), sized.alpha());
      sized.cap =
          sized_cap(sized.batch, effective_spread(first), 0.05, 0.95, most, sized.total_alpha);
    };
    // The separate batch comes from the same correlated series, whose last value carries into the
    // judged rounds.
    if (most > 0 && size_apart) {
      std::vector<double> apart;
      for (int i = 0; i < std::min(sized.batch, design.cap); ++i) {
        last = ar1_next(last, spread, lag1, noise(rng));
        apart.push_back(truth * std::exp(last));
      }
      sized_from(apart);
    }
    for (int n = 0; n < sized.cap;) {
      for (int i = 0; i < sized.batch && n < sized.cap; ++i, ++n) {
        last = ar1_next(last, spread, lag1, noise(rng));
        ratios.push_back(truth * std::exp(last));
      }
      // Sizing comes before the verdict, so the first look is already judged at the alpha of the
      // new cap. If that cap equals n, this look is also the last.
      if (most > 0 && !size_apart && n == std::min(sized.batch, design.cap))
        sized_from(ratios);
      const std::string said =
          verdict(paired_ratio(ratios, ones(ratios.size()), sized.alpha()), bound);
      if (said == "undecided")
        continue;
      yes += said == "yes";
      no += said != "yes";
      break;
    }
  }
  return {static_cast<double>(yes) / series, static_cast<double>(no) / series};
}

double alpha_per_look(double alpha, int looks)
{
  return alpha / std::max(1, looks);
}

// Rounds up, since a shorter last batch is a look too: a cap of 100 in batches of 40 makes 3.
int Design::looks() const
{
  return batch <= 0 ? 1 : std::max(1, (cap + batch - 1) / batch);
}

double Design::alpha() const
{
  return alpha_per_look(total_alpha, looks());
}

// An upper end exactly on the bound is still "yes", while a lower end on it is not yet "no".
// Infinite ends, from too few values, leave it undecided.
std::string verdict(const Interval &interval, double bound)
{
  if (interval.n == 0)
    return "no data";
  if (interval.high <= bound)
    return "yes";
  if (interval.low > bound)
    return "**no**";
  return "undecided";
}

std::string verdict(const Interval &interval, double bound, int failed_runs)
{
  if (failed_runs > 0)
    return "**no**: " + std::to_string(failed_runs) + " failed " +
           (failed_runs == 1 ? "run" : "runs");
  return verdict(interval, bound);
}

// Counts are compared exactly, so a NaN count makes the answer "no". Failed runs are reported
// first, even when there are no counts.
std::string every_run(const std::vector<double> &counts, double want, int failed_runs)
{
  if (failed_runs > 0)
    return verdict(Interval{}, 0, failed_runs);
  if (counts.empty())
    return "no data";
  return std::all_of(counts.begin(), counts.end(), [want](double c) { return c == want; })
             ? "yes"
             : "**no**";
}

// Each entry is a permutation of client indexes. Every shuffle starts from the previous order and
// advances the caller's rng, so later draws depend on how many rounds were ordered.
std::vector<std::vector<std::size_t>> round_orders(int rounds, std::size_t clients,
                                                   std::mt19937 &rng)
{
  std::vector<std::size_t> order(clients);
  std::iota(order.begin(), order.end(), 0);
  std::vector<std::vector<std::size_t>> orders;
  for (int i = 0; i < rounds; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    orders.push_back(order);
  }
  return orders;
}

} // namespace stats
