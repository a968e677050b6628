// Call log shared by the fake platform libraries and the GLib trace shim.
// Each line is "<monotonic µs> <call> <arguments>", appended with a single
// write so that lines of several libraries interleave whole and in order.
#ifndef FAKE_LOG_H
#define FAKE_LOG_H

#include <glib.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fake {

inline void log_line(const std::string &text)
{
  const char *path = g_getenv("FAKE_PLATFORM_LOG");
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

} // namespace fake

#endif
