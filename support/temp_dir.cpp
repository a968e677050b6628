/*
 * Makes uniquely named directories below a root taken from the environment and deletes each one
 * with its contents when its TempDir is destroyed.
 */
#include "temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <ftw.h>

#include <stdexcept>

namespace {

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
  (void)g_remove(path);
  // Zero keeps nftw going, so one entry that cannot be removed does not stop the rest.
  return 0;
}

// Depth first, never following a symbolic link out of the tree.
void remove_tree(const std::string &path)
{
  (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string env_or(const char *name, const char *otherwise)
{
  const char *value = g_getenv(name);
  // A variable set to nothing counts as unset.
  return value != nullptr && *value != '\0' ? value : otherwise;
}

} // namespace

std::string socket_root()
{
  return env_or("POST_CUE_POINT_TEST_SOCKETS", env_or("TMPDIR", "/tmp").c_str());
}

TempDir::TempDir(const std::string &prefix, Holds holds)
    : TempDir(holds == Holds::Sockets ? socket_root() : env_or("TMPDIR", "/tmp"), prefix)
{
}

TempDir::TempDir(const std::string &root, const std::string &prefix)
{
  std::string name = root + "/post_cue_point-" + prefix + "-XXXXXX";
  // Replaces the six X in name's own buffer, so path is taken from it only afterwards.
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
