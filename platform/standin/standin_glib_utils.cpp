#include <platform/glib_utils.h>

// The stand-in event library dispatches every callback on the default main
// context, which the registered thread runs; so there is nothing to record.
extern "C" __attribute__((visibility("default"))) void command_source_register_mainloop_thread(void)
{
}
