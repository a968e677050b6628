// A copy of an event as a GVariant body, for the benchmark clients and fuzz
// seeds that put events on the bus through GDBus; the libraries themselves
// speak sd-bus and do not use it.
#ifndef STANDIN_WIRE_VARIANT_H
#define STANDIN_WIRE_VARIANT_H

#include "wire.h"

#include <glib.h>

namespace wire {

// Floating, as g_variant_new gives it.
inline GVariant *to_variant(const Copy &copy)
{
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[key, text] : copy.entries)
    g_variant_builder_add(&entries, "{ss}", key.c_str(), text.c_str());
  return g_variant_new("(ssa{ss})", copy.index_key.c_str(), copy.index_digest.c_str(), &entries);
}

} // namespace wire

#endif
