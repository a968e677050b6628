// The tests' entry: each test program works in a temporary directory of its
// own under the TMPDIR it is given, it and everything it starts, and fails
// when anything is left there at the end. Sockets go there too, unless that
// lies too deep for a socket's address (a long checkout path): then into a
// short directory of the program's own, made here and removed at the end.
#include "temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

bool report_left(const TempDir &dir)
{
  std::vector<std::string> left = dir.entries();
  if (left.empty())
    return false;
  std::fprintf(stderr, "left behind in %s:", dir.path.c_str());
  for (const std::string &name : left)
    std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  return true;
}

} // namespace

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
  std::unique_ptr<TempDir> sockets;
  if (own.path.size() > kSocketRootMax) {
    // mkdtemp's 0700 keeps it ours; /tmp is the one short place there is.
    sockets = std::make_unique<TempDir>("/tmp", "sockets");
    g_setenv("POST_CUE_POINT_TEST_SOCKETS", sockets->path.c_str(), TRUE);
  }
  int status = RUN_ALL_TESTS();
  if (report_left(own))
    status = 1;
  if (sockets && report_left(*sockets))
    status = 1;
  return status;
}
