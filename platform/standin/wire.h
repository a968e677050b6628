// The stand-in event system's format on a D-Bus bus (docs/event-bus.md).
//
// An event is a signal on kObjectPath, interface kInterface, member kMember,
// signature kSignature: the key it is indexed under, the SHA-256 of that
// key's value, and every pair of the event with its value in lowercase hex.
// Hex makes any byte string a valid D-Bus string; the digest keeps a match
// rule within the bus's 1024 bytes for a value of any length. An event goes
// out once per key, so a subscription whose first condition is on that key
// has the bus filter on arg0 and arg1 and receives exactly one copy; the
// library then compares the values themselves.
#ifndef STANDIN_WIRE_H
#define STANDIN_WIRE_H

#include <systemd/sd-bus.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wire {

inline constexpr const char *kObjectPath = "/post_cue_point/Event1";
inline constexpr const char *kInterface = "post_cue_point.Event1";
inline constexpr const char *kMember = "Event";
inline constexpr const char *kSignature = "ssa{ss}";

// A value's raw bytes, one buffer however many hold it: a value may be
// 128 KiB, and what is subscribed to, declared, sent and received again
// is the same value. Never changed once made. A plain count, as the event
// library's own sets have: like them, for one thread.
class Bytes {
public:
  Bytes() : Bytes(std::string()) {}
  Bytes(std::string bytes) : box_(new Box{std::move(bytes), 1, false}) {}
  Bytes(const char *bytes) : Bytes(std::string(bytes)) {}
  Bytes(const Bytes &other) noexcept : box_(other.box_) { ++box_->count; }
  Bytes &operator=(Bytes other) noexcept
  {
    std::swap(box_, other.box_);
    return *this;
  }
  ~Bytes();
  // The bytes of text, shared with every live Bytes that held() made of the
  // same bytes on this thread: the same value given twice, as a
  // subscription and as a declaration, is one buffer, never a second copy.
  static Bytes held(const char *text);

  operator const std::string &() const { return box_->bytes; }
  const std::string &str() const { return box_->bytes; }
  size_t size() const { return box_->bytes.size(); }
  // Whether both hold one buffer: equal without reading either.
  bool shares(const Bytes &other) const { return box_ == other.box_; }

  friend bool operator==(const Bytes &a, const Bytes &b)
  {
    return a.box_ == b.box_ || a.box_->bytes == b.box_->bytes;
  }
  friend bool operator!=(const Bytes &a, const Bytes &b) { return !(a == b); }
  // Compared where they stand, with no Bytes made of the other side.
  friend bool operator==(const Bytes &a, const std::string &b) { return a.box_->bytes == b; }
  friend bool operator!=(const Bytes &a, const std::string &b) { return !(a == b); }

  struct Box {
    std::string bytes;
    size_t count;
    bool listed; // made by held(), and found by it until freed
  };

private:
  explicit Bytes(Box *box) : box_(box) {}
  Box *box_;
};

using Pairs = std::map<std::string, Bytes>;                    // key -> raw bytes
using Conditions = std::vector<std::pair<std::string, Bytes>>; // all must hold

// One signal body as it stands on the wire, before anything is checked.
struct Copy {
  std::string index_key;
  std::string index_digest;
  std::vector<std::pair<std::string, std::string>> entries; // key -> hex, in wire order
};

struct Received {
  std::string index_key;
  Pairs pairs;
};

std::string hex_encode(const std::string &bytes);
std::string digest(const std::string &bytes);
std::optional<std::string> hex_decode(const std::string &text);

// Keys go into match rules as they are, so only these characters are let in.
bool is_valid_key(const char *key);

// Whether text, up to its NUL, is exactly the hex of bytes: compared as it
// stands, without decoding it or reading past the first difference.
bool hex_equals(const char *text, const std::string &bytes);

// One copy of the event for each of its keys.
std::vector<Copy> encode_event(const Pairs &pairs);

// Anything that is not a well-formed copy of an event gives nothing.
std::optional<Received> decode_event(const Copy &copy);

// The signal's body; sd-bus return conventions.
int append_copy(sd_bus_message *message, const Copy &copy);
// The body of the event's copy indexed under index_key (empty for an event
// without pairs), the same as append_copy of what encode_event makes.
int append_event(sd_bus_message *message, const std::string &index_key,
                 const std::string &index_digest, const Pairs &pairs);
// From the start of the body, whoever read it before; nothing unless the
// body is exactly kSignature.
std::optional<Copy> read_copy(sd_bus_message *message);

// The AddMatch rule that lets the bus filter for these conditions; given
// the digest of the first condition's value, it is not computed again.
std::string match_rule(const Conditions &conditions);
std::string match_rule(const Conditions &conditions, const std::string &first_digest);

enum class Reading { Matches, Other, Malformed };
// The body read straight against a subscription with at least one
// condition, first_digest being the digest of the first one's value: the
// values under the conditions are compared as hex on the wire, neither
// decoded nor hashed, and a copy that is not the one meant for the
// subscription is left before its entries are read. Gives what
// decode_event and matches would, and on Matches the event's pairs.
Reading read_matching(sd_bus_message *message, const Conditions &conditions,
                      const std::string &first_digest, Pairs *pairs);

// Exactly what the bus cannot check: every condition, and that this is the
// one copy meant for a subscription of this shape.
bool matches(const Conditions &conditions, const Received &event);
bool matches(const Conditions &conditions, const std::string &index_key, const Pairs &pairs);

} // namespace wire

#endif
