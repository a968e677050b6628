// Preloaded into the tool by tests: logs the tool's main-loop and timeout
// calls into the fake's call log, so the log shows the whole run in order.
#include "fake_log.h"

using fake::next_definition;

extern "C" {

GMainLoop *g_main_loop_new(GMainContext *context, gboolean is_running)
{
  GMainLoop *loop = next_definition<GMainLoop *(*)(GMainContext *, gboolean)>("g_main_loop_new")(
      context, is_running);
  fake::log_line("g_main_loop_new context=" + fake::pointer(context) +
                 " is_running=" + std::to_string(is_running) + " -> " + fake::pointer(loop));
  return loop;
}

void g_main_loop_run(GMainLoop *loop)
{
  fake::log_line("g_main_loop_run " + fake::pointer(loop));
  next_definition<void (*)(GMainLoop *)>("g_main_loop_run")(loop);
  fake::log_line("g_main_loop_run_returned " + fake::pointer(loop));
}

void g_main_loop_quit(GMainLoop *loop)
{
  fake::log_line("g_main_loop_quit " + fake::pointer(loop));
  next_definition<void (*)(GMainLoop *)>("g_main_loop_quit")(loop);
}

void g_main_loop_unref(GMainLoop *loop)
{
  fake::log_line("g_main_loop_unref " + fake::pointer(loop));
  next_definition<void (*)(GMainLoop *)>("g_main_loop_unref")(loop);
}

guint g_timeout_add(guint interval, GSourceFunc function, gpointer data)
{
  fake::log_line("g_timeout_add " + std::to_string(interval) + " " + fake::pointer(data));
  return next_definition<guint (*)(guint, GSourceFunc, gpointer)>("g_timeout_add")(interval,
                                                                                   function, data);
}

} // extern "C"
