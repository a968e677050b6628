/*
 * Stands in for the thread registration by only logging the call.
 */
#include "call_log.h"

#include <platform/glib_utils.h>

extern "C" void command_source_register_mainloop_thread(void)
{
  call_log::log_line("command_source_register_mainloop_thread");
}
