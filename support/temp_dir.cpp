#include "temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <stdexcept>

namespace {

void remove_tree(const std::string &path)
{
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;) {
      std::string entry = path + "/" + name;
      if (g_file_test(entry.c_str(), G_FILE_TEST_IS_DIR) &&
          !g_file_test(entry.c_str(), G_FILE_TEST_IS_SYMLINK))
        remove_tree(entry);
      else
        g_remove(entry.c_str());
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}

} // namespace

TempDir::TempDir(const std::string &prefix)
{
  const char *root = g_getenv("TMPDIR");
  std::string name = std::string(root != nullptr && *root != '\0' ? root : "/tmp") +
                     "/post_cue_point-" + prefix + "-XXXXXX";
  if (g_mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory " + name);
  path = name;
}

TempDir::~TempDir()
{
  remove_tree(path);
}

std::vector<std::string> TempDir::entries() const
{
  std::vector<std::string> names;
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;)
      names.emplace_back(name);
    g_dir_close(dir);
  }
  return names;
}
