#include "wire.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <unordered_map>

namespace wire {

namespace {

// Both digits of every byte, so that encoding takes one load and one
// two-byte store a byte.
struct HexPairs {
  char pairs[256][2]{};
  constexpr HexPairs()
  {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
      pairs[byte][0] = kDigits[byte >> 4];
      pairs[byte][1] = kDigits[byte & 0x0f];
    }
  }
};
constexpr HexPairs kHexPairs;

} // namespace

namespace {

// Sized by the caller and written in place: a value may be 128 KiB, and a
// push_back per digit checks the capacity each time.
void hex_write(char *out, const std::string &bytes)
{
  for (unsigned char byte : bytes) {
    std::memcpy(out, kHexPairs.pairs[byte], 2);
    out += 2;
  }
}

} // namespace

namespace {

// The boxes held() made on this thread and still alive, by size: a value is
// compared only with those of its length, and never hashed.
std::unordered_multimap<size_t, Bytes::Box *> &listed_boxes()
{
  thread_local std::unordered_multimap<size_t, Bytes::Box *> boxes;
  return boxes;
}

} // namespace

Bytes::~Bytes()
{
  if (--box_->count != 0)
    return;
  if (box_->listed) {
    auto [first, last] = listed_boxes().equal_range(box_->bytes.size());
    for (auto entry = first; entry != last; ++entry)
      if (entry->second == box_) {
        listed_boxes().erase(entry);
        break;
      }
  }
  delete box_;
}

Bytes Bytes::held(const char *text)
{
  const size_t size = std::strlen(text);
  auto [first, last] = listed_boxes().equal_range(size);
  for (auto entry = first; entry != last; ++entry)
    if (std::memcmp(entry->second->bytes.data(), text, size) == 0) {
      ++entry->second->count;
      return Bytes(entry->second);
    }
  auto *box = new Box{std::string(text, size), 1, true};
  listed_boxes().emplace(size, box);
  return Bytes(box);
}

std::string hex_encode(const std::string &bytes)
{
  std::string text(bytes.size() * 2, '\0');
  hex_write(text.data(), bytes);
  return text;
}

std::string digest(const std::string &bytes)
{
  gchar *text = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
  std::string result = text;
  g_free(text);
  return result;
}

std::optional<std::string> hex_decode(const std::string &text)
{
  if (text.size() % 2 != 0)
    return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    // Upper case is refused: the format has one spelling for each value, and
    // a reader that takes more than any writer sends hides a faulty sender.
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

bool is_valid_key(const char *key)
{
  if (key == nullptr || *key == '\0' || std::strlen(key) > 255)
    return false;
  for (const char *c = key; *c != '\0'; ++c)
    if (!g_ascii_isalnum(*c) && *c != '_' && *c != '-' && *c != '.')
      return false;
  return true;
}

bool hex_equals(const char *text, const std::string &bytes)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    if (*text != kDigits[byte >> 4] || text[1] != kDigits[byte & 0x0f])
      return false;
    text += 2;
  }
  return *text == '\0';
}

std::vector<Copy> encode_event(const Pairs &pairs)
{
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto &[key, value] : pairs)
    entries.emplace_back(key, hex_encode(value));

  std::vector<Copy> copies;
  if (pairs.empty())
    copies.push_back(Copy{"", "", entries});
  // The last copy takes the entries themselves: with one key, the only
  // copy, and its value is not copied again.
  auto last = pairs.empty() ? pairs.end() : std::prev(pairs.end());
  for (auto pair = pairs.begin(); pair != last; ++pair)
    copies.push_back(Copy{pair->first, digest(pair->second), entries});
  if (last != pairs.end())
    copies.push_back(Copy{last->first, digest(last->second), std::move(entries)});
  return copies;
}

std::optional<Received> decode_event(const Copy &copy)
{
  Received event{copy.index_key, {}};
  for (const auto &[key, text] : copy.entries) {
    std::optional<std::string> bytes = hex_decode(text);
    // A key twice would leave its value up to the reader.
    if (!bytes || !event.pairs.emplace(key, *bytes).second)
      return std::nullopt;
  }

  // The copy must carry what it is indexed under, the same way.
  if (event.pairs.empty()) {
    if (copy.index_key.empty() && copy.index_digest.empty())
      return event;
    return std::nullopt;
  }
  auto indexed = event.pairs.find(copy.index_key);
  if (indexed == event.pairs.end() || digest(indexed->second) != copy.index_digest)
    return std::nullopt;
  return event;
}

int append_copy(sd_bus_message *message, const Copy &copy)
{
  int r = sd_bus_message_append(message, "ss", copy.index_key.c_str(), copy.index_digest.c_str());
  if (r < 0)
    return r;
  r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{ss}");
  if (r < 0)
    return r;
  for (const auto &[key, text] : copy.entries) {
    r = sd_bus_message_append(message, "{ss}", key.c_str(), text.c_str());
    if (r < 0)
      return r;
  }
  return sd_bus_message_close_container(message);
}

int append_event(sd_bus_message *message, const std::string &index_key,
                 const std::string &index_digest, const Pairs &pairs)
{
  int r = sd_bus_message_append(message, "ss", index_key.c_str(), index_digest.c_str());
  if (r < 0)
    return r;
  r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{ss}");
  if (r < 0)
    return r;
  for (const auto &[key, value] : pairs) {
    char *text = nullptr;
    if ((r = sd_bus_message_open_container(message, SD_BUS_TYPE_DICT_ENTRY, "ss")) < 0 ||
        (r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, key.c_str())) < 0 ||
        (r = sd_bus_message_append_string_space(message, value.size() * 2, &text)) < 0)
      return r;
    // Into the message's own buffer: the hex of a 128 KiB value is not
    // built first and then copied.
    hex_write(text, value);
    if ((r = sd_bus_message_close_container(message)) < 0)
      return r;
  }
  return sd_bus_message_close_container(message);
}

namespace {

// From the start of the body, whoever read it before: what the copy is
// indexed under; false unless the body is exactly kSignature.
bool read_index(sd_bus_message *message, const char **index_key, const char **index_digest)
{
  const char *signature = sd_bus_message_get_signature(message, 1);
  return signature != nullptr && std::strcmp(signature, kSignature) == 0 &&
         sd_bus_message_rewind(message, 1) >= 0 &&
         sd_bus_message_read(message, "ss", index_key, index_digest) >= 0;
}

} // namespace

std::optional<Copy> read_copy(sd_bus_message *message)
{
  const char *index_key = nullptr;
  const char *index_digest = nullptr;
  if (!read_index(message, &index_key, &index_digest) ||
      sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{ss}") < 0)
    return std::nullopt;
  Copy copy{index_key, index_digest, {}};
  const char *key = nullptr;
  const char *text = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(message, "{ss}", &key, &text)) > 0)
    copy.entries.emplace_back(key, text);
  if (r < 0 || sd_bus_message_exit_container(message) < 0)
    return std::nullopt;
  return copy;
}

std::string match_rule(const Conditions &conditions)
{
  return match_rule(conditions,
                    conditions.empty() ? std::string() : digest(conditions.front().second));
}

std::string match_rule(const Conditions &conditions, const std::string &first_digest)
{
  std::string rule = std::string("type='signal',path='") + kObjectPath + "',interface='" +
                     kInterface + "',member='" + kMember + "'";
  if (!conditions.empty())
    rule += ",arg0='" + conditions.front().first + "',arg1='" + first_digest + "'";
  return rule;
}

Reading read_matching(sd_bus_message *message, const Conditions &conditions,
                      const std::string &first_digest, Pairs *pairs)
{
  const char *index_key = nullptr;
  const char *index_digest = nullptr;
  if (!read_index(message, &index_key, &index_digest))
    return Reading::Malformed;
  // The bus has filtered on both already, so this costs nothing and keeps
  // a large copy meant for another subscription unread.
  if (conditions.front().first != index_key || first_digest != index_digest)
    return Reading::Other;
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{ss}") < 0)
    return Reading::Malformed;
  std::vector<bool> held(conditions.size(), false);
  std::set<std::string_view> keys;
  // Into the message's own buffer, which outlives this call.
  std::vector<std::pair<const char *, const char *>> others;
  const char *key = nullptr;
  const char *text = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(message, "{ss}", &key, &text)) > 0) {
    if (!keys.insert(key).second)
      return Reading::Malformed;
    bool conditioned = false;
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (conditions[i].first != key)
        continue;
      conditioned = true;
      // The digest names the first condition's value: any other value under
      // that key is a copy that does not carry what it is indexed under.
      if (!hex_equals(text, conditions[i].second))
        return i == 0 ? Reading::Malformed : Reading::Other;
      held[i] = true;
    }
    if (!conditioned)
      others.emplace_back(key, text);
  }
  if (r < 0 || sd_bus_message_exit_container(message) < 0)
    return Reading::Malformed;
  if (!held.front())
    return Reading::Malformed;
  Pairs result;
  for (const auto &[other_key, other_text] : others) {
    std::optional<std::string> bytes = hex_decode(other_text);
    if (!bytes)
      return Reading::Malformed;
    result.emplace(other_key, std::move(*bytes));
  }
  if (std::find(held.begin(), held.end(), false) != held.end())
    return Reading::Other;
  for (const auto &[condition_key, value] : conditions)
    result.emplace(condition_key, value);
  *pairs = std::move(result);
  return Reading::Matches;
}

bool matches(const Conditions &conditions, const Received &event)
{
  return matches(conditions, event.index_key, event.pairs);
}

bool matches(const Conditions &conditions, const std::string &index_key, const Pairs &pairs)
{
  const std::string wanted_index = !conditions.empty()
                                       ? conditions.front().first
                                       : (pairs.empty() ? std::string() : pairs.begin()->first);
  if (index_key != wanted_index)
    return false;
  return std::all_of(conditions.begin(), conditions.end(), [&](const auto &condition) {
    auto found = pairs.find(condition.first);
    return found != pairs.end() && found->second == condition.second;
  });
}

} // namespace wire
