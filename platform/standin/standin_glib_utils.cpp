#include <platform/glib_utils.h>

#include <glib.h>

// The stand-in event library dispatches every callback on the context of the
// loop it is given, which for the tool is the default main context; the
// registered thread takes that context for its own, so that no other thread
// can run it. It keeps it until the process ends.
extern "C" __attribute__((visibility("default"))) void command_source_register_mainloop_thread(void)
{
  (void)g_main_context_acquire(g_main_context_default());
}
