// The stand-in event system's format on a D-Bus bus (docs/event-bus.md).
//
// An event is a signal on kObjectPath, interface kInterface, member kMember,
// signature (ssa{ss}): the key it is indexed under, the SHA-256 of that
// key's value, and every pair of the event with its value in lowercase hex.
// Hex makes any byte string a valid D-Bus string; the digest keeps a match
// rule within the bus's 1024 bytes for a value of any length. An event goes
// out once per key, so a subscription whose first condition is on that key
// has the bus filter on arg0 and arg1 and receives exactly one copy; the
// library then compares the values themselves.
#ifndef STANDIN_WIRE_H
#define STANDIN_WIRE_H

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wire {

inline constexpr const char *kObjectPath = "/post_cue_point/Event1";
inline constexpr const char *kInterface = "post_cue_point.Event1";
inline constexpr const char *kMember = "Event";
inline constexpr const char *kSignature = "(ssa{ss})";

using Pairs = std::map<std::string, std::string>;                    // key -> raw bytes
using Conditions = std::vector<std::pair<std::string, std::string>>; // all must hold

struct Received {
  std::string index_key;
  Pairs pairs;
};

std::string hex_encode(const std::string &bytes);
std::string digest(const std::string &bytes);
std::optional<std::string> hex_decode(const std::string &text);

// Keys go into match rules as they are, so only these characters are let in.
bool is_valid_key(const char *key);

// One signal body for each copy of the event: floating GVariants.
std::vector<GVariant *> encode_event(const Pairs &pairs);

// Anything that is not a well-formed copy of an event gives nothing.
std::optional<Received> decode_event(GVariant *body);

// The AddMatch rule that lets the bus filter for these conditions.
std::string match_rule(const Conditions &conditions);

// Exactly what the bus cannot check: every condition, and that this is the
// one copy meant for a subscription of this shape.
bool matches(const Conditions &conditions, const Received &event);

} // namespace wire

#endif
