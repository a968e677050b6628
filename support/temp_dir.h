#ifndef SUPPORT_TEMP_DIR_H
#define SUPPORT_TEMP_DIR_H

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (read anew each time, unlike
// g_get_tmp_dir), removed with everything in it when it goes.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string &prefix = "test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::vector<std::string> entries() const;
};

#endif
