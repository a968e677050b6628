#ifndef TESTS_TEMP_DIR_H
#define TESTS_TEMP_DIR_H

#include <string>

// A fresh directory, removed with everything in it when it goes.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string &prefix = "test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

#endif
