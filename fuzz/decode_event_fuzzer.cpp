// libFuzzer target: what the stand-in makes of any body a foreign sender can
// put on the bus under the event's path, interface and member.
#include "wire.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The first input byte picks the type the body claims; the rest is its
// serialised data.
const char *const kTypes[] = {"(ssa{ss})",  "(ss)",  "(ssa{sv})",  "(sss)",
                              "(ssa{say})", "(sas)", "(ssa{ss}s)", "(ssa{ss}a{ss})"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const char *type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  GBytes *bytes = g_bytes_new(data + 1, size - 1);
  GVariant *body = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));

  std::optional<wire::Received> received = wire::decode_event(body);
  if (received) {
    // A decoded copy always carries what it is indexed under, consistently.
    auto indexed = received->pairs.find(received->index_key);
    if (!received->pairs.empty() &&
        (indexed == received->pairs.end() || !wire::matches({*indexed}, *received)))
      std::abort();
    wire::matches({{"cuepoint", "hello"}}, *received);
    wire::matches({}, *received);
  }
  g_variant_unref(body);
  g_bytes_unref(bytes);
  return 0;
}
