// What the tool's GLib utility library does, for the fair limit.
#include "roundtrip.h"

extern "C" __attribute__((visibility("default"))) void round_trip_register_thread(void)
{
  (void)g_main_context_acquire(g_main_context_default());
}
