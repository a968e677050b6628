// Series of rounds with clients that only say who ran when: each round's
// samples land where their client's are, whatever order the round ran
// them in, and a round with a failed run measures nothing.
#include "bench.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Client c's run in round r measures 100 c + r, and fails where fails says.
bench::Series series_of(int clients, const std::function<bool(size_t client, int round)> &fails)
{
  bench::Series series{"test", {}, {10, 10}};
  for (int c = 0; c < clients; ++c) {
    bench::Client client;
    client.name = "client " + std::to_string(c);
    client.run_one = [c, fails](bench::Client &, int round) {
      bench::Sample sample;
      sample.status = fails(static_cast<size_t>(c), round) ? 1 : 0;
      sample.wall_ms = sample.cpu_ms = sample.rss_kb = 100.0 * c + round;
      return sample;
    };
    series.clients.push_back(client);
  }
  return series;
}

TEST(Series, EachRoundsSamplesSitWithTheirClientsInRoundOrder)
{
  bench::Series series = series_of(4, [](size_t, int) { return false; });
  std::mt19937 rng(7);
  bench::Raw raw;
  series.run_rounds(12, rng, raw);
  series.run_rounds(3, rng, raw);
  ASSERT_EQ(series.rounds, 15);
  for (size_t c = 0; c < series.clients.size(); ++c) {
    const auto &samples = series.clients[c].samples;
    ASSERT_EQ(samples.size(), 15U);
    for (size_t r = 0; r < samples.size(); ++r) {
      EXPECT_EQ(samples[r].wall_ms, 100.0 * static_cast<double>(c) + static_cast<double>(r))
          << "client " << c << ", round " << r;
      EXPECT_EQ(samples[r].cpu_ms, samples[r].wall_ms);
    }
  }
  EXPECT_EQ(series.failed_rounds, 0);
}

TEST(Series, ARoundWithAFailedRunMeasuresNothingAndTheRunIsCounted)
{
  bench::Series series = series_of(3, [](size_t c, int round) { return c == 1 && round == 2; });
  series.clients[1].is_tool = true;
  std::mt19937 rng(8);
  bench::Raw raw;
  series.run_rounds(5, rng, raw);
  for (size_t c = 0; c < 3; ++c) {
    const auto &samples = series.clients[c].samples;
    for (size_t r = 0; r < 5; ++r)
      EXPECT_EQ(std::isnan(samples[r].wall_ms), r == 2) << "client " << c << ", round " << r;
    EXPECT_EQ(series.clients[c].failed_runs, c == 1 ? 1 : 0);
  }
  EXPECT_EQ(series.failed_rounds, 1);
  EXPECT_EQ(series.tool_failures(), 1);
}

} // namespace
