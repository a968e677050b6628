// libFuzzer target: what the stand-in makes of any body a foreign sender can
// put on the bus under the event's path, interface and member. The body is
// serialised as a D-Bus message and read back through sd-bus, as the
// stand-in receives it from the bus.
#include "wire.h"

#include <gio/gio.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The first input byte picks the type the body claims; the rest is its
// serialised data.
const char *const kTypes[] = {"(ssa{ss})",  "(ss)",  "(ssa{sv})",  "(sss)",
                              "(ssa{say})", "(sas)", "(ssa{ss}s)", "(ssa{ss}a{ss})"};

struct Delivery {
  bool done = false;
};

int on_message(sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *delivery = static_cast<Delivery *>(user_data);
  if (!sd_bus_message_is_signal(message, wire::kInterface, wire::kMember))
    return 0;
  delivery->done = true;
  // Read more than once, as several subscriptions on one connection do.
  std::optional<wire::Copy> copy = wire::read_copy(message);
  std::optional<wire::Received> received;
  if (copy)
    received = wire::decode_event(*copy);
  // The reader that compares on the wire must take exactly what decoding
  // and matching take, with the same pairs.
  auto agrees = [message, &received](const wire::Conditions &conditions) {
    wire::Pairs pairs;
    const bool taken = wire::read_matching(message, conditions, wire::digest(conditions[0].second),
                                           &pairs) == wire::Reading::Matches;
    const bool expected = received && wire::matches(conditions, *received);
    return taken == expected && (!taken || pairs == received->pairs);
  };
  if (!agrees({{"cuepoint", "hello"}}) || !agrees({{"cuepoint", "hello"}, {"x", ""}}))
    std::abort();
  if (!received)
    return 0;
  // A decoded copy always carries what it is indexed under, consistently.
  auto indexed = received->pairs.find(received->index_key);
  if (!received->pairs.empty() && (indexed == received->pairs.end() ||
                                   !wire::matches({*indexed}, *received) || !agrees({*indexed})))
    std::abort();
  (void)wire::matches({}, *received);
  return 0;
}

// The message as it would come off the bus, or null when GDBus cannot
// serialise it at all.
guchar *serialise(GVariant *body, gsize *size)
{
  GDBusMessage *message =
      g_dbus_message_new_signal(wire::kObjectPath, wire::kInterface, wire::kMember);
  g_dbus_message_set_serial(message, 1);
  g_dbus_message_set_body(message, body);
  guchar *blob = g_dbus_message_to_blob(message, size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  g_object_unref(message);
  return blob;
}

// Hands the blob to an sd-bus client, set up as the stand-in sets up its
// own, on a socket pair right behind the server's side of the
// authentication, and lets sd-bus parse it.
void deliver(const guchar *blob, gsize size)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    std::abort();
  sd_bus *bus = nullptr;
  Delivery delivery;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fds[0], fds[0]) < 0 ||
      sd_bus_add_filter(bus, nullptr, on_message, &delivery) < 0 || sd_bus_start(bus) < 0)
    std::abort();
  // EXTERNAL without an initial response, so DATA comes before OK.
  std::string reply = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
  reply.append(reinterpret_cast<const char *>(blob), size);
  if (write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
    std::abort();
  while (!delivery.done) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0 || (r == 0 && sd_bus_wait(bus, 1000000) <= 0))
      break;
  }
  sd_bus_close_unref(bus);
  close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const char *type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  GBytes *bytes = g_bytes_new(data + 1, size - 1);
  GVariant *body = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  gsize blob_size = 0;
  guchar *blob = serialise(body, &blob_size);
  if (blob != nullptr)
    deliver(blob, blob_size);
  g_free(blob);
  g_variant_unref(body);
  g_bytes_unref(bytes);
  return 0;
}
