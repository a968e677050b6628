// Preloaded into the tool by tests: logs the tool's main-loop and timeout
// calls into the fake's call log, so the log shows the whole run in order.
#include "call_log.h"

using call_log::next_definition;

extern "C" {

GMainLoop *g_main_loop_new(GMainContext *context, gboolean is_running)
{
  GMainLoop *loop = next_definition<GMainLoop *(*)(GMainContext *, gboolean)>("g_main_loop_new")(
      context, is_running);
  call_log::log_line("g_main_loop_new context=" + call_log::pointer(context) + " is_running=" +
                     std::to_string(is_running) + " -> " + call_log::pointer(loop));
  return loop;
}

void g_main_loop_run(GMainLoop *loop)
{
  call_log::log_line("g_main_loop_run " + call_log::pointer(loop));
  next_definition<void (*)(GMainLoop *)>("g_main_loop_run")(loop);
  call_log::log_line("g_main_loop_run_returned " + call_log::pointer(loop));
}

void g_main_loop_quit(GMainLoop *loop)
{
  call_log::log_line("g_main_loop_quit " + call_log::pointer(loop));
  next_definition<void (*)(GMainLoop *)>("g_main_loop_quit")(loop);
}

void g_main_loop_unref(GMainLoop *loop)
{
  call_log::log_line("g_main_loop_unref " + call_log::pointer(loop));
  next_definition<void (*)(GMainLoop *)>("g_main_loop_unref")(loop);
}

guint g_timeout_add(guint interval, GSourceFunc function, gpointer data)
{
  call_log::log_line("g_timeout_add " + std::to_string(interval) + " " + call_log::pointer(data));
  return next_definition<guint (*)(guint, GSourceFunc, gpointer)>("g_timeout_add")(interval,
                                                                                   function, data);
}

} // extern "C"
