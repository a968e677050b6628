// The process: command line, run record, main loop and deadline around the
// cue round trip, and the exit status.
#include "cue_round_trip.h"

#include <glib.h>
#include <platform/glib_utils.h>

static gboolean on_deadline(gpointer user_data)
{
  auto *run = static_cast<RunContext *>(user_data);

  run->exit_status = 1;
  g_main_loop_quit(run->loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
  if (argc != 2) {
    g_print("Usage: post_cue_point <cuepoint>\n");
    return 1;
  }

  auto *run = static_cast<RunContext *>(g_slice_alloc(sizeof(RunContext)));
  // The slice is uninitialised: should anything but the echo or the deadline
  // end the loop, the run must not read success out of it.
  *run = RunContext{nullptr, nullptr, nullptr, 0, nullptr, 1};

  command_source_register_mainloop_thread();
  run->loop = g_main_loop_new(nullptr, FALSE);

  round_trip_setup(run, argv[1]);
  // Armed after the set-up, so its cost is not part of the wait.
  (void)g_timeout_add(2000, on_deadline, run);
  g_main_loop_run(run->loop);
  round_trip_teardown(run);

  // Pending timers stay attached to the default context: the process ends
  // right after, so nothing runs that context again.
  g_main_loop_unref(run->loop);
  int status = run->exit_status;
  g_slice_free1(sizeof(RunContext), run);
  return status;
}
