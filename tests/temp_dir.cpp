/*
 * Makes a uniquely named directory on construction and throws if that fails; the destructor calls
 * g_remove on each entry before it removes the directory, because rmdir refuses one that still
 * holds entries.
 */
#include "temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <stdexcept>

TempDir::TempDir(const std::string &prefix)
{
  gchar *made = g_dir_make_tmp(("post_cue_point-" + prefix + "-XXXXXX").c_str(), nullptr);
  if (made == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  path = made;
  g_free(made);
}

TempDir::~TempDir()
{
  GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir != nullptr) {
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;) {
      gchar *file = g_build_filename(path.c_str(), name, nullptr);
      g_remove(file);
      g_free(file);
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}
