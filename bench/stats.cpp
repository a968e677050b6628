#include "stats.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

namespace stats {

double percentile(std::vector<double> values, double p)
{
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  double at = p * static_cast<double>(values.size() - 1);
  auto low = static_cast<std::size_t>(at);
  std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

double median(const std::vector<double> &values)
{
  return percentile(values, 0.5);
}

namespace {

Interval bootstrap(const std::vector<double> &values, double p, std::mt19937 &rng)
{
  if (values.empty())
    return {0, 0, 0, 0};
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::vector<double> estimates;
  std::vector<double> resample(values.size());
  for (int k = 0; k < 4000; ++k) {
    for (double &value : resample)
      value = values[pick(rng)];
    estimates.push_back(percentile(resample, p));
  }
  return {percentile(values, p), percentile(estimates, 0.025), percentile(estimates, 0.975),
          values.size()};
}

} // namespace

Interval paired_ratio(const std::vector<double> &a, const std::vector<double> &b, std::mt19937 &rng)
{
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (std::isfinite(a[i]) && std::isfinite(b[i]) && b[i] > 0)
      ratios.push_back(a[i] / b[i]);
  return bootstrap(ratios, 0.5, rng);
}

Interval percentile_interval(const std::vector<double> &values, double p, std::mt19937 &rng)
{
  std::vector<double> finite;
  std::copy_if(values.begin(), values.end(), std::back_inserter(finite),
               [](double v) { return std::isfinite(v); });
  return bootstrap(finite, p, rng);
}

std::string verdict(const Interval &ratio, double bound)
{
  if (ratio.n == 0)
    return "no data";
  if (ratio.high <= bound)
    return "yes";
  if (ratio.low > bound)
    return "**no**";
  return "undecided";
}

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
