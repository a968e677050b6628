#include "wire.h"

#include <algorithm>
#include <cstring>

namespace wire {

std::string hex_encode(const std::string &bytes)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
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
    return -1; // upper case too: one spelling per value keeps matching exact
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

std::vector<GVariant *> encode_event(const Pairs &pairs)
{
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[key, value] : pairs)
    g_variant_builder_add(&all, "{ss}", key.c_str(), hex_encode(value).c_str());
  GVariant *dict = g_variant_ref_sink(g_variant_builder_end(&all));

  std::vector<GVariant *> bodies;
  if (pairs.empty())
    bodies.push_back(g_variant_new("(ss@a{ss})", "", "", dict));
  for (const auto &[key, value] : pairs)
    bodies.push_back(g_variant_new("(ss@a{ss})", key.c_str(), digest(value).c_str(), dict));
  g_variant_unref(dict);
  return bodies;
}

std::optional<Received> decode_event(GVariant *body)
{
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE(kSignature)))
    return std::nullopt;
  const gchar *index_key = nullptr;
  const gchar *index_value = nullptr;
  GVariantIter *iter = nullptr;
  g_variant_get(body, "(&s&sa{ss})", &index_key, &index_value, &iter);

  Received event{index_key, {}};
  bool well_formed = true;
  const gchar *key = nullptr;
  const gchar *value = nullptr;
  while (well_formed && g_variant_iter_loop(iter, "{&s&s}", &key, &value)) {
    std::optional<std::string> bytes = hex_decode(value);
    // A key twice would leave its value up to the reader.
    well_formed = bytes.has_value() && event.pairs.emplace(key, *bytes).second;
  }
  g_variant_iter_free(iter);
  if (!well_formed)
    return std::nullopt;

  // The copy must carry what it is indexed under, the same way.
  if (event.pairs.empty()) {
    if (event.index_key.empty() && *index_value == '\0')
      return event;
    return std::nullopt;
  }
  auto indexed = event.pairs.find(event.index_key);
  if (indexed == event.pairs.end() || digest(indexed->second) != index_value)
    return std::nullopt;
  return event;
}

std::string match_rule(const Conditions &conditions)
{
  std::string rule = std::string("type='signal',path='") + kObjectPath + "',interface='" +
                     kInterface + "',member='" + kMember + "'";
  if (!conditions.empty()) {
    const auto &[key, value] = conditions.front();
    rule += ",arg0='" + key + "',arg1='" + digest(value) + "'";
  }
  return rule;
}

bool matches(const Conditions &conditions, const Received &event)
{
  const std::string wanted_index =
      !conditions.empty() ? conditions.front().first
                          : (event.pairs.empty() ? std::string() : event.pairs.begin()->first);
  if (event.index_key != wanted_index)
    return false;
  return std::all_of(conditions.begin(), conditions.end(), [&](const auto &condition) {
    auto found = event.pairs.find(condition.first);
    return found != event.pairs.end() && found->second == condition.second;
  });
}

} // namespace wire
