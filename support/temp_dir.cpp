#include "temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <ftw.h>

#include <stdexcept>

namespace {

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
  (void)g_remove(path);
  return 0;
}

// Depth first, never following a symbolic link out of the tree.
void remove_tree(const std::string &path)
{
  (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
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
