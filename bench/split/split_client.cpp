// The limits' client, in the tool's order of things: register the thread,
// make the loop, connect and subscribe, send 500 ms after Hello is
// answered, exit 0 on the echo or 1 after 2000 ms. Linked to the two shared
// libraries it is the fair limit; with their sources, the single-binary one.
#include "roundtrip.h"

struct Run {
  GMainLoop *loop;
  RoundTripBus *bus;
  const char *value;
  int status;
};

static gboolean send_event(gpointer user_data)
{
  auto *run = static_cast<Run *>(user_data);
  round_trip_bus_send(run->bus, run->value);
  return G_SOURCE_REMOVE;
}

static void on_ready(void *user_data)
{
  g_timeout_add(500, send_event, user_data);
}

static void on_echo(void *user_data)
{
  auto *run = static_cast<Run *>(user_data);
  run->status = 0;
  g_main_loop_quit(run->loop);
}

static gboolean on_deadline(gpointer user_data)
{
  g_main_loop_quit(static_cast<Run *>(user_data)->loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
  if (argc != 2)
    return 2;
  round_trip_register_thread();
  Run run{g_main_loop_new(nullptr, FALSE), nullptr, argv[1], 1};
  run.bus = round_trip_bus_new(run.loop, on_ready, &run);
  round_trip_bus_subscribe(run.bus, argv[1], on_echo, &run);
  g_timeout_add(2000, on_deadline, &run);
  g_main_loop_run(run.loop);
  round_trip_bus_free(run.bus);
  g_main_loop_unref(run.loop);
  return run.status;
}
