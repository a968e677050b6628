// Call log shared by the fake platform libraries, the GLib trace shim and
// the benchmark's phase tracer. Each line is "<monotonic µs> <text>",
// appended with a single write so that lines of several libraries
// interleave whole and in order.
#ifndef SUPPORT_CALL_LOG_H
#define SUPPORT_CALL_LOG_H

#include <glib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace call_log {

// To the file named by the environment variable; nowhere when it is unset.
inline void append_line(const char *variable, const std::string &text)
{
  const char *path = g_getenv(variable);
  if (path == nullptr)
    return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  std::string line = std::to_string(g_get_monotonic_time()) + " " + text + "\n";
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

inline void log_line(const std::string &text)
{
  append_line("FAKE_PLATFORM_LOG", text);
}

// For a preloaded shim: the definition it stands in front of.
template <typename F> F next_definition(const char *name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Values are logged C-escaped and quoted, so every byte shows.
inline std::string quoted(const char *value)
{
  if (value == nullptr)
    return "NULL";
  gchar *escaped = g_strescape(value, nullptr);
  std::string result = std::string("\"") + escaped + "\"";
  g_free(escaped);
  return result;
}

inline std::string pointer(const void *address)
{
  return std::to_string(reinterpret_cast<guintptr>(address));
}

} // namespace call_log

#endif
