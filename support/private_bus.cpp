/*
 * Runs a message bus as a child process for a test and gives the test ways to talk to it and to
 * watch it. PrivateBus starts the child and blocks until it prints its address, which BusMonitor
 * and BusClient then hand to connect_to. A monitor receives its copies on GDBus's worker thread
 * and appends them to a list under a mutex; wait_for and matching read that list from the test's
 * thread. Failures while starting or connecting surface as std::runtime_error.
 */
#include "private_bus.h"

#include <glib/gstdio.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace {

// The caller owns the connection it gets back and has to close and unref it. The message-bus flag
// makes GDBus say Hello as part of connecting, so the connection has its unique name on return.
GDBusConnection *connect_to(const std::string &address)
{
  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the bus: " + message);
  }
  // Tests kill their bus on purpose; with exit-on-close set, GDBus would end the test process as
  // soon as the connection dropped.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

} // namespace

// Throws if the configuration cannot be written, the child cannot start or no address comes. A
// directory path of 83 bytes still gets a socket file (83 + 16 = 99), one of 84 an abstract
// address. The death signal set for the child follows the thread that forks it, so the bus has to
// be made on a thread that lives at least as long as the bus is needed.
PrivateBus::PrivateBus(const std::string &config, const std::string &listen)
    : dir_("bus", TempDir::Holds::Sockets)
{
  // Inside the test's own directory, so no socket outlives the test even
  // when the bus is killed; where a checkout lies too deep for the bus's
  // socket path (dbus-daemon takes 99 bytes, and adds 16 to the directory),
  // on an address that is no file.
  std::string own = dir_.path.size() + 16 <= 99 ? "unix:dir=" + dir_.path : abstract_address();
  const std::string path_key = "unix:path=";
  // The prefix is not counted: "unix:path=" is 10 bytes, so a listen string of up to 109 passes.
  if (listen.rfind(path_key, 0) == 0 && listen.size() - path_key.size() > 99)
    throw std::runtime_error("the bus's socket path in " + listen +
                             " is over the 99 bytes dbus-daemon takes");
  std::string address = "--address=" + (listen.empty() ? own : listen);
  std::string config_arg = "--session";
  // The include comes first, so the caller's elements are read after the session's and add to or
  // override them. Only a config whose very first characters are <busconfig> is taken whole; a
  // leading space makes it a fragment.
  if (!config.empty()) {
    std::string path = dir_.path + "/bus.conf";
    std::string text = config.rfind("<busconfig>", 0) == 0
                           ? config + "\n"
                           : "<busconfig><include>/usr/share/dbus-1/session.conf</include>" +
                                 config + "</busconfig>\n";
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr))
      throw std::runtime_error("cannot write " + path);
    config_arg = "--config-file=" + path;
  }
  GError *error = nullptr;
  // Standard output is piped because the address is read from it below.
  const auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                   G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  // The daemon's own complaints (fd limits as root) are not the tool's output.
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(flags);
  // A test or benchmark killed before its destructors run takes its bus
  // with it.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { (void)prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  if (on_broker()) {
    // Its socket in the bus's own directory, as dbus-daemon's; a listen
    // address of the test's is not for it.
    std::string socket = dir_.path + "/bus";
    // sun_path holds 108 bytes with its NUL, so 107 is the longest path that fits. The abstract
    // name swaps its 14-byte "unix:abstract=" prefix for an "@".
    if (socket.size() >= 108) // sun_path: too deep a checkout for a socket's path
      socket = "@" + abstract_address().substr(std::string("unix:abstract=").size());
    // The same file the config block above wrote. With no config an empty argument holds its
    // place, since a null would end the argument list early.
    std::string config_file = config.empty() ? "" : dir_.path + "/bus.conf";
    daemon_.reset(g_subprocess_launcher_spawn(launcher, &error, SUPPORT_BROKER_BUS,
                                              SUPPORT_BROKER_ROOT, socket.c_str(),
                                              config_file.c_str(), nullptr));
  } else {
    // Without --nofork the daemon would detach, and the process held here, which is signalled,
    // waited for and measured, would not be the bus.
    daemon_.reset(g_subprocess_launcher_spawn(launcher, &error, "dbus-daemon", config_arg.c_str(),
                                              "--nofork", "--nopidfile", "--print-address=1",
                                              address.c_str(), nullptr));
  }
  g_object_unref(launcher);
  if (!daemon_) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start dbus-daemon: " + message);
  }
  GDataInputStream *out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get()));
  // Blocks until a whole line or the end of the stream. A child that dies before printing gives
  // null; the throw then destroys the members already built, so Stop still reaps the child and the
  // directory is removed.
  gchar *line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  if (line == nullptr)
    throw std::runtime_error("dbus-daemon printed no address");
  address_ = line;
  g_free(line);
}

// Members go in reverse order of declaration: daemon_ first, so the bus is dead before dir_
// deletes the directory that holds its socket.
PrivateBus::~PrivateBus() = default;

void PrivateBus::Stop::operator()(GSubprocess *daemon) const
{
  // SIGKILL ends a stopped bus too, before it can route anything more.
  g_subprocess_force_exit(daemon);
  // Reaps the child, so that nothing of it is still running when the directory is removed. After
  // kill_and_wait the process is already gone and this returns at once.
  g_subprocess_wait(daemon, nullptr, nullptr);
  g_object_unref(daemon);
}

// Does not wait for the signal to take effect. A bus under SIGSTOP keeps its sockets open, so what
// clients send queues up until SIGCONT.
void PrivateBus::signal(int number)
{
  g_subprocess_send_signal(daemon_.get(), number);
}

// Leaves daemon_ set, so the destructor still runs Stop on it and cpu_ms reports 0 from here on.
void PrivateBus::kill_and_wait()
{
  g_subprocess_force_exit(daemon_.get());
  g_subprocess_wait(daemon_.get(), nullptr, nullptr);
}

namespace {

// utime + stime of one process, and its parent, from /proc/<pid>/stat.
bool read_stat(const std::string &pid, long *parent, double *cpu_ms)
{
  gchar *text = nullptr;
  // A process may end between the listing of /proc and this read; the caller then leaves it out.
  if (!g_file_get_contents(("/proc/" + pid + "/stat").c_str(), &text, nullptr, nullptr))
    return false;
  // After the name, which may hold anything but ends at the last ')'.
  const gchar *rest = strrchr(text, ')');
  // Skips ") ", so index 0 is the third field of the line, the state; the parent is then index 1,
  // and utime and stime, fields 14 and 15, are 11 and 12.
  gchar **fields = rest != nullptr ? g_strsplit(rest + 2, " ", -1) : nullptr;
  bool ok = fields != nullptr && g_strv_length(fields) > 12;
  // Ticks become milliseconds: at 100 ticks a second, 5 + 2 ticks give 70 ms.
  if (ok) {
    *parent = std::atol(fields[1]);
    *cpu_ms = static_cast<double>(std::atoll(fields[11]) + std::atoll(fields[12])) * 1000.0 /
              static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  g_strfreev(fields);
  g_free(text);
  // In nanoseconds where the kernel keeps them, rather than clock ticks:
  // the main thread's, which is all of it for the buses, each of one thread.
  gchar *schedstat = nullptr;
  // The file's first number is the time spent on the processor; parsing stops at the space after
  // it, so "1500000 2000 3" gives 1.5 ms. If the file cannot be read, the figure from ticks
  // stands.
  if (ok &&
      g_file_get_contents(("/proc/" + pid + "/schedstat").c_str(), &schedstat, nullptr, nullptr))
    *cpu_ms = static_cast<double>(g_ascii_strtoull(schedstat, nullptr, 10)) / 1e6;
  g_free(schedstat);
  return ok;
}

} // namespace

// Takes one pass over /proc to note each process's parent and time, then walks down from the bus
// and adds up what it finds.
double PrivateBus::cpu_ms() const
{
  const gchar *identifier = g_subprocess_get_identifier(daemon_.get());
  // GSubprocess has no identifier once the process has ended.
  if (identifier == nullptr)
    return 0;
  std::map<long, std::vector<long>> children;
  std::map<long, double> cpu;
  if (GDir *dir = g_dir_open("/proc", 0, nullptr)) {
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;) {
      long parent = 0;
      double used = 0;
      if (g_ascii_isdigit(*name) && read_stat(name, &parent, &used)) {
        children[parent].push_back(std::atol(name));
        cpu[std::atol(name)] = used;
      }
    }
    g_dir_close(dir);
  }
  double total = 0;
  // A stack instead of recursion: with 100 the parent of 101 and 101 of 102, pending goes {100},
  // {101}, {102}, and all three are added. A pid without an entry adds 0, and one without children
  // adds nothing to the stack.
  std::vector<long> pending{std::atol(identifier)};
  while (!pending.empty()) {
    long pid = pending.back();
    pending.pop_back();
    total += cpu[pid];
    pending.insert(pending.end(), children[pid].begin(), children[pid].end());
  }
  return total;
}

bool on_broker()
{
  // g_strcmp0 takes an unset variable as a null string, so anything but the exact name means
  // dbus-daemon.
  return g_strcmp0(g_getenv("POST_CUE_POINT_TEST_BUS"), "dbus-broker") == 0;
}

std::string abstract_address()
{
  // A fresh random name on each call, so buses running side by side do not collide.
  gchar *name = g_uuid_string_random();
  std::string address = std::string("unix:abstract=post_cue_point-test-") + name;
  g_free(name);
  return address;
}

BusMonitor::BusMonitor(const std::string &address)
{
  GError *error = nullptr;
  connection_ = connect_to(address);
  // Added before BecomeMonitor, so nothing the bus routes after the switch slips past. It reads
  // connection_, which is therefore set first.
  g_dbus_connection_add_filter(connection_, on_message, this, nullptr);
  // The null builder makes an empty array of match rules, which asks for every message; the 0 is
  // the flags argument.
  GVariant *reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", nullptr, 0U),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot become a monitor: " + message);
  }
  g_variant_unref(reply);
}

// The filter holds a bare pointer to this object, so the connection is closed here, while the
// mutex and the list still exist.
BusMonitor::~BusMonitor()
{
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Runs on GDBus's worker thread. Every copy is swallowed, so GDBus never
// answers a call meant for someone else (a monitor must not send).
GDBusMessage *BusMonitor::on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                     gpointer user_data)
{
  // Filters see outgoing messages too; swallowing the BecomeMonitor call would keep it from being
  // sent.
  if (!incoming)
    return message;
  auto *self = static_cast<BusMonitor *>(user_data);
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  const gchar *destination = g_dbus_message_get_destination(message);
  const gchar *own = g_dbus_connection_get_unique_name(self->connection_);
  // Replies to this connection go on to GDBus unrecorded, or the constructor's call would time
  // out. With own name ":1.3", a reply to ":1.7" is someone else's and is recorded below.
  if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
      (destination == nullptr || own == nullptr || g_strcmp0(destination, own) == 0))
    return message;

  // The time is when the copy reached this filter, on the monotonic clock, not when it was sent.
  BusMessage seen{g_get_monotonic_time(), type, "", "", "", {}, {}, ""};
  auto text = [](const gchar *value) { return std::string(value != nullptr ? value : ""); };
  seen.sender = text(g_dbus_message_get_sender(message));
  seen.member = text(g_dbus_message_get_member(message));
  seen.interface = text(g_dbus_message_get_interface(message));
  GVariant *body = g_dbus_message_get_body(message);
  if (body != nullptr) {
    // The type of the whole body, parentheses included, such as "(sa{ss})".
    seen.signature = g_variant_get_type_string(body);
    bool leading = true;
    for (gsize i = 0; i < g_variant_n_children(body); ++i) {
      GVariant *child = g_variant_get_child_value(body, i);
      // Strings count only until the first argument of another type: ("a", "b", 3, "c") records
      // "a" and "b".
      if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) {
        if (leading)
          seen.strings.emplace_back(g_variant_get_string(child, nullptr));
      } else {
        leading = false;
        // An empty dictionary leaves seen.dict empty, so a later one can still fill it.
        if (g_variant_is_of_type(child, G_VARIANT_TYPE("a{ss}")) && seen.dict.empty()) {
          GVariantIter iter;
          const gchar *key = nullptr;
          const gchar *value = nullptr;
          g_variant_iter_init(&iter, child);
          // The & formats lend pointers into child, so the strings are copied before child is
          // released.
          while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
            seen.dict.emplace(key, value);
        }
      }
      g_variant_unref(child);
    }
  }
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back(std::move(seen));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  self->changed_.notify_all();
  // A filter owns the message it is given, so one that returns null has to drop the reference
  // itself.
  g_object_unref(message);
  return nullptr;
}

// Messages recorded before the call count too. The predicate runs with the mutex held, so it must
// not call back into the monitor. On a timeout the result is false and found is left as it was.
bool BusMonitor::wait_for(const Predicate &predicate, std::chrono::milliseconds timeout,
                          BusMessage *found)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // Kept across wake-ups, so no message is tested twice: after five misses, a sixth arrival tests
  // index 5 alone.
  size_t checked = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; checked < seen_.size(); ++checked)
      if (predicate(seen_[checked])) {
        if (found != nullptr)
          *found = seen_[checked];
        return true;
      }
    return false;
  });
}

std::vector<BusMessage> BusMonitor::matching(const Predicate &predicate)
{
  // Held for the whole scan, as the worker may append and move the list's storage meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BusMessage> result;
  for (const auto &message : seen_)
    if (predicate(message))
      result.push_back(message);
  return result;
}

bool is_event_subscription(const BusMessage &message)
{
  // A call without a leading string leaves strings empty, hence the check before [0].
  return message.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && message.member == "AddMatch" &&
         !message.strings.empty() &&
         message.strings[0].find("interface='post_cue_point.Event1'") != std::string::npos;
}

bool is_event(const BusMessage &message)
{
  return message.type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
         message.interface == "post_cue_point.Event1" && message.member == "Event";
}

BusClient::BusClient(const std::string &address) : connection_(connect_to(address)) {}

BusClient::~BusClient()
{
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// The body has to be a tuple, as GDBus requires of signal parameters.
void BusClient::emit_event(GVariant *body)
{
  g_dbus_connection_emit_signal(connection_, nullptr, "/post_cue_point/Event1",
                                "post_cue_point.Event1", "Event", body, nullptr);
  // Emitting only queues the signal for the worker thread; the flush blocks until it is written
  // out.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

guint32 BusClient::stat(const char *name)
{
  GVariant *reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetStats", nullptr, G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr)
    throw std::runtime_error("the bus keeps no statistics");
  GVariant *stats = g_variant_get_child_value(reply, 0);
  guint32 value = 0;
  // Fails for a value of another type as well as for a missing name.
  bool found = g_variant_lookup(stats, name, "u", &value);
  // dbus-broker keeps them per peer: the connections are its peers, the
  // match rules their matches added up.
  GVariant *peers = nullptr;
  // peers is filled only when the plain lookup failed, so dbus-daemon's own figures take
  // precedence.
  if (!found && (peers = g_variant_lookup_value(stats, "org.bus1.DBus.Debug.Stats.PeerAccounting",
                                                G_VARIANT_TYPE("a(sa{sv}a{su})"))) != nullptr) {
    found = true;
    if (g_strcmp0(name, "ActiveConnections") == 0) {
      value = static_cast<guint32>(g_variant_n_children(peers));
    } else {
      GVariantIter iter;
      GVariant *counts = nullptr;
      g_variant_iter_init(&iter, peers);
      while (g_variant_iter_next(&iter, "(&s@a{sv}@a{su})", nullptr, nullptr, &counts)) {
        guint32 matches = 0;
        // One peer without the counter makes the whole statistic missing, but the loop runs on so
        // each counts is released. Peers with 2, 0 and 1 matches give 3 for MatchRules.
        found =
            found && g_variant_lookup(counts, name == std::string("MatchRules") ? "Matches" : name,
                                      "u", &matches);
        value += matches;
        g_variant_unref(counts);
      }
    }
    g_variant_unref(peers);
  }
  g_variant_unref(stats);
  g_variant_unref(reply);
  // Thrown only after the variants are released, so the exception leaks none of them.
  if (!found)
    throw std::runtime_error(std::string("no statistic ") + name);
  return value;
}
