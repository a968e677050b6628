// A dbus-daemon of the test's own, and a monitor on it that records every
// message the bus routes, with the time it saw it.
#ifndef SUPPORT_PRIVATE_BUS_H
#define SUPPORT_PRIVATE_BUS_H

#include "temp_dir.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PrivateBus {
public:
  // Returns once the bus has printed its address. config: elements laid
  // over the usual session configuration, or a whole <busconfig> of its
  // own; listen: an address to listen on instead of a socket in the bus's
  // own directory.
  explicit PrivateBus(const std::string &config = {}, const std::string &listen = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  void signal(int number); // SIGKILL, SIGSTOP, SIGCONT...
  void kill_and_wait();
  // Processor time (user + system) the bus and every process it started
  // have used so far.
  double cpu_ms() const;

private:
  struct Stop {
    void operator()(GSubprocess *daemon) const;
  };
  TempDir dir_;
  std::string address_;
  std::unique_ptr<GSubprocess, Stop> daemon_;
};

struct BusMessage {
  gint64 t_us;
  GDBusMessageType type;
  std::string sender;
  std::string member;
  std::string interface;
  std::vector<std::string> strings;        // the body's leading string arguments
  std::map<std::string, std::string> dict; // its first a{ss} argument
  std::string signature;
};

class BusMonitor {
public:
  explicit BusMonitor(const std::string &address);
  ~BusMonitor();
  BusMonitor(const BusMonitor &) = delete;
  BusMonitor &operator=(const BusMonitor &) = delete;

  using Predicate = std::function<bool(const BusMessage &)>;
  // The first message that satisfies it, seen within the timeout.
  bool wait_for(const Predicate &predicate, std::chrono::milliseconds timeout,
                BusMessage *found = nullptr);
  std::vector<BusMessage> matching(const Predicate &predicate);

private:
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer user_data);
  GDBusConnection *connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BusMessage> seen_;
};

// A plain client of the bus, for sending what no library of ours would.
class BusClient {
public:
  explicit BusClient(const std::string &address);
  ~BusClient();
  BusClient(const BusClient &) = delete;
  BusClient &operator=(const BusClient &) = delete;

  // Broadcasts body (floating or not) as an event signal and waits until
  // the bus has it.
  void emit_event(GVariant *body);
  // The bus's own counters (org.freedesktop.DBus.Debug.Stats).
  guint32 stat(const char *name);

private:
  GDBusConnection *connection_ = nullptr;
};

// Whether the buses are dbus-broker rather than dbus-daemon: what
// POST_CUE_POINT_TEST_BUS says (support/broker-bus runs it).
bool on_broker();

// A socket address that no file stands for: any user can reach it (when
// the bus's configuration lets them in), and nothing of it outlives the bus.
std::string abstract_address();

// The tool subscribing: its AddMatch for the event interface.
bool is_event_subscription(const BusMessage &message);
bool is_event(const BusMessage &message);

#endif
