// Writes a few well-formed and near-miss inputs for decode_event_fuzzer into
// the directory given, so fuzzing starts from the shape of real events.
#include "wire_variant.h"

#include <string>

namespace {

void write_seed(const std::string &dir, const std::string &name, guint8 type, GVariant *body)
{
  g_variant_ref_sink(body);
  std::string data(1, static_cast<char>(type));
  data.append(static_cast<const char *>(g_variant_get_data(body)), g_variant_get_size(body));
  std::string path = dir + "/" + name;
  g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(data.size()), nullptr);
  g_variant_unref(body);
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
    return 2;
  const std::string dir = argv[1];
  int n = 0;
  for (const wire::Pairs &pairs :
       {wire::Pairs{{"cuepoint", "hello"}}, wire::Pairs{{"cuepoint", "hello"}, {"x", ""}},
        wire::Pairs{{"cuepoint", ""}, {"x", "\xff"}}, wire::Pairs{}})
    for (const wire::Copy &copy : wire::encode_event(pairs))
      write_seed(dir, "event-" + std::to_string(n++), 0, wire::to_variant(copy));
  // Meant for the subscription, with another key's value no hex.
  wire::Copy near = wire::encode_event({{"cuepoint", "hello"}, {"x", "h"}}).front();
  near.entries.back().second = "0z";
  write_seed(dir, "bad-extra-hex", 0, wire::to_variant(near));
  write_seed(dir, "short", 1, g_variant_new("(ss)", "cuepoint", "00"));
  return 0;
}
