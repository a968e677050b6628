// A peer's large event: while each client waits for its send, a peer sends
// a 32 MiB event (the most dbus-daemon takes in a message) indexed under
// the client's key and digest but carrying another value. The preloaded
// tracer notes when each poll is entered and left; the loop's hold is the
// longest time from leaving one poll to entering the next (or to quitting
// the loop), from the peer's send on.
#include "bench.h"
#include "wire_variant.h"

#include <gio/gio.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace bench {

Report large_event(Context &context)
{
  // The body fills the message but for room for the header.
  const std::string large_value = "large";
  const size_t large_text = (32U << 20) - 4096;
  wire::Copy forged = wire::encode_event({{"cuepoint", large_value}}).front();
  forged.entries.front().second.assign(large_text, 'a');
  GVariant *forged_body = g_variant_ref_sink(wire::to_variant(forged));
  GDBusConnection *sender = g_dbus_connection_new_for_address_sync(
      context.bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (sender == nullptr)
    throw std::runtime_error("no connection for the large event");
  Env polled = context.traced;
  polled["BENCH_TRACE_POLLS"] = "1";
  const std::string &trace_path = context.trace;
  auto large_run = [&](const char *program) {
    return [&, program](Client &, int) {
      Pending pending = start({program, large_value}, polled);
      // Its subscription is on the bus once it arms its send.
      const gint64 give_up = g_get_monotonic_time() + gint64{5} * G_USEC_PER_SEC;
      while (g_get_monotonic_time() < give_up) {
        gchar *text = nullptr;
        bool armed = g_file_get_contents(trace_path.c_str(), &text, nullptr, nullptr) &&
                     std::strstr(text, " report") != nullptr;
        g_free(text);
        if (armed)
          break;
        g_usleep(1000);
      }
      g_usleep(20000);
      const gint64 since = g_get_monotonic_time();
      g_dbus_connection_emit_signal(sender, nullptr, wire::kObjectPath, wire::kInterface,
                                    wire::kMember, forged_body, nullptr);
      g_dbus_connection_flush_sync(sender, nullptr, nullptr);
      Sample sample = finish(pending);
      Trace trace = read_trace(trace_path);
      sample.held_ms = longest_hold_ms(trace, since);
      // A client that quits before it can have sent took the peer's copy
      // for its echo, and one that quits before it read the copy measured
      // nothing: either run failed, whatever its status says.
      const std::vector<gint64> &reports = trace["report"];
      const std::vector<gint64> &quits = trace["quit"];
      const bool read_it = trace.figures["received"] >= static_cast<long long>(large_text);
      if (std::isnan(sample.held_ms) || reports.empty() || quits.empty() ||
          quits.back() < reports.front() + gint64{500} * 1000 || !read_it)
        sample.status = -1;
      return sample;
    };
  };
  Series l{
      "large event",
      {client("tool", TOOL_PATH, polled, 0, true), client("fair limit", SPLIT_CLIENT_PATH, polled)},
      {20, std::min(context.cap, 100)}};
  l["tool"].run_one = large_run(TOOL_PATH);
  l["fair limit"].run_one = large_run(SPLIT_CLIENT_PATH);
  const std::vector<Target> targets{{"tool / fair limit, loop held by a 32 MiB event", &l,
                                     [&l](double a) {
                                       return stats::paired_ratio(
                                           field(l["tool"], &Sample::held_ms),
                                           field(l["fair limit"], &Sample::held_ms), a);
                                     },
                                     1.1, "≤ 1.1"}};
  run_until_decided(l, targets, context.rng, context.raw);
  g_variant_unref(forged_body);
  g_object_unref(sender);

  RatioTable ratios;
  for (const Target &target : targets)
    ratios.row(target);
  auto per_mib = [](std::vector<double> holds) {
    for (double &hold : holds)
      hold /= 32.0;
    return holds;
  };
  SampleTable samples;
  samples.row("tool, loop held by a 32 MiB event, per MiB",
              per_mib(field(l["tool"], &Sample::held_ms)), "ms");
  samples.row("fair limit, loop held by a 32 MiB event, per MiB",
              per_mib(field(l["fair limit"], &Sample::held_ms)), "ms");
  Report report;
  report.tables = ratios.out.str() + "\n" + method_table(targets) + "\n" + samples.out.str();
  report.notes = "- large event: " + std::to_string(l.rounds) + " rounds, looks every " +
                 std::to_string(l.design.batch) + " up to " + std::to_string(l.design.cap) + "; " +
                 std::to_string(l.failed_rounds) +
                 " rounds with a failed run (a run fails too when it quits before its send, or "
                 "before it has read the peer's copy).\n";
  report.failures = l.failed_rounds;
  return report;
}

} // namespace bench
