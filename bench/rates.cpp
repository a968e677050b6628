// The error rates and the power of the designs the benchmark runs, as the
// benchmark runs them (caps sized from the first batch, every look widened
// for its measured lag-1 autocorrelation), simulated: per-round ratios
// log-normal around their true median, each round's logarithm an AR(1)
// series of the given lag-1 autocorrelation. Prints markdown tables; each
// rate with its standard error, and whether it holds computed from its
// one-sided 97.5 % bound, never written.
// Usage: rates [series a cell]   (default 24000: a standard error of 0.1
// point at a rate of 2.5 %)
#include "stats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

struct Cell {
  const char *design;
  stats::Design shape;
  int most; // 0: the cap is fixed, never sized
  double spread;
  double lag1;
  bool size_apart;
};

struct Figures {
  stats::Rates at_bound;
  double power; // "yes" 5 % inside the bound
};

constexpr double kBound = 1.05;

Figures simulate(const Cell &cell, int series)
{
  const stats::Rates at_bound = stats::simulate(cell.shape, kBound, kBound, cell.spread, cell.lag1,
                                                series, 1, cell.most, cell.size_apart);
  const stats::Rates inside = stats::simulate(cell.shape, kBound / 1.05, kBound, cell.spread,
                                              cell.lag1, series, 2, cell.most, cell.size_apart);
  return {at_bound, inside.yes};
}

double standard_error(double rate, int series)
{
  return std::sqrt(rate * (1 - rate) / series);
}

// "yes" when even the rate's one-sided 97.5 % bound is within 2.5 %.
const char *holds(double rate, int series)
{
  return rate + 1.96 * standard_error(rate, series) <= stats::kTotalAlpha ? "yes" : "**no**";
}

std::vector<Figures> run_all(const std::vector<Cell> &cells, int series)
{
  std::vector<std::future<Figures>> pending;
  for (const Cell &cell : cells)
    pending.push_back(std::async(std::launch::async, simulate, cell, series));
  std::vector<Figures> figures;
  for (auto &one : pending)
    figures.push_back(one.get());
  return figures;
}

} // namespace

int main(int argc, char **argv)
{
  const int series = argc > 1 ? std::atoi(argv[1]) : 24000;
  if (series <= 0) {
    std::fprintf(stderr, "usage: rates [series a cell]\n");
    return 2;
  }
  const stats::Design round_trip{40, 400};
  const stats::Design sizes{20, 200};
  const stats::Design large{20, 100};
  std::vector<Cell> cells;
  for (double lag1 : {-0.23, 0.0, 0.14, 0.19, 0.30, 0.60})
    cells.push_back(
        {"batches of 40, sized up to 400 (round trip)", round_trip, 400, 0.15, lag1, false});
  for (double lag1 : {0.0, 0.19}) {
    cells.push_back(
        {"batches of 20, sized up to 200 (sizes, noise)", sizes, 200, 0.15, lag1, false});
    cells.push_back(
        {"batches of 20, sized up to 100 (large event)", large, 100, 0.15, lag1, false});
  }
  for (double spread : {0.18, 0.25})
    cells.push_back(
        {"batches of 40, sized up to 400 (round trip)", round_trip, 400, spread, 0.0, false});
  cells.push_back({"batches of 40, fixed at 400 (not run)", round_trip, 0, 0.15, 0.0, false});
  // Sized from a batch of its own: what sizing from the judged batch moves.
  const size_t apart_from = cells.size();
  for (double lag1 : {0.0, 0.19}) {
    cells.push_back(
        {"batches of 40, sized up to 400 (round trip)", round_trip, 400, 0.15, lag1, true});
    cells.push_back(
        {"batches of 20, sized up to 200 (sizes, noise)", sizes, 200, 0.15, lag1, true});
  }
  const std::vector<Figures> figures = run_all(cells, series);

  std::printf("%d series a cell; true ratio on the bound, and 5 %% inside it for the power.\n\n",
              series);
  std::printf(
      "| design | spread | lag-1 r | \"yes\" on the bound | ≤ 2.5 %% | \"no\" on the bound | "
      "≤ 2.5 %% | power, 5 %% inside |\n|---|---:|---:|---:|---|---:|---|---:|\n");
  for (size_t i = 0; i < apart_from; ++i) {
    const Cell &c = cells[i];
    const Figures &f = figures[i];
    std::printf("| %s | %.2f | %+.2f | %.2f %% ± %.2f | %s | %.2f %% ± %.2f | %s | %.1f %% |\n",
                c.design, c.spread, c.lag1, 100 * f.at_bound.yes,
                100 * standard_error(f.at_bound.yes, series), holds(f.at_bound.yes, series),
                100 * f.at_bound.no, 100 * standard_error(f.at_bound.no, series),
                holds(f.at_bound.no, series), 100 * f.power);
  }
  std::printf("\nThe cap sized from the first batch, which the first look also judges, against "
              "one sized from a batch of its own:\n\n| design | lag-1 r | \"yes\": judged batch, "
              "own batch, difference | \"no\": judged, own, difference |\n|---|---:|---:|---:|\n");
  for (size_t i = apart_from; i < cells.size(); ++i) {
    const Cell &c = cells[i];
    const Figures &apart = figures[i];
    // The same design and correlation, sized from the judged batch.
    size_t same = 0;
    while (cells[same].shape.batch != c.shape.batch || cells[same].most != c.most ||
           cells[same].lag1 != c.lag1 || cells[same].spread != c.spread)
      ++same;
    const Figures &judged = figures[same];
    std::printf(
        "| %s | %+.2f | %.2f %%, %.2f %%, %+.2f points | %.2f %%, %.2f %%, %+.2f points |\n",
        c.design, c.lag1, 100 * judged.at_bound.yes, 100 * apart.at_bound.yes,
        100 * (judged.at_bound.yes - apart.at_bound.yes), 100 * judged.at_bound.no,
        100 * apart.at_bound.no, 100 * (judged.at_bound.no - apart.at_bound.no));
  }
  return 0;
}
