// The tests' entry: each test program works in a temporary directory of its
// own under the TMPDIR it is given, it and everything it starts, and fails
// when anything is left there at the end.
#include "temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();

  const gchar *given = g_getenv("TMPDIR");
  if (given != nullptr)
    (void)g_mkdir_with_parents(given, 0700);
  TempDir own("run");
  g_setenv("TMPDIR", own.path.c_str(), TRUE);
  int status = RUN_ALL_TESTS();
  std::vector<std::string> left = own.entries();
  if (!left.empty()) {
    std::fprintf(stderr, "left behind in %s:", own.path.c_str());
    for (const std::string &name : left)
      std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    status = 1;
  }
  return status;
}
