#ifndef SUPPORT_TEMP_DIR_H
#define SUPPORT_TEMP_DIR_H

#include <cstddef>
#include <string>
#include <vector>

// What a unix socket's address holds: sun_path, less its NUL.
constexpr std::size_t kSocketPathMax = 107;
// The deepest socket root that leaves room for every socket the tests
// make: dbus-daemon takes 99 bytes of a path, and below the root comes
// "/post_cue_point-bus-XXXXXX", then the 16 of its own unix:dir= names.
constexpr std::size_t kSocketRootMax = 99 - 16 - 26;

// Where sockets go: the test main's short private directory when the run's
// own lies too deep for a socket's address (POST_CUE_POINT_TEST_SOCKETS),
// else $TMPDIR.
std::string socket_root();

// A fresh directory under $TMPDIR (read anew each time, unlike
// g_get_tmp_dir), or under socket_root() for one that holds sockets,
// removed with everything in it when it goes.
struct TempDir {
  enum class Holds { Files, Sockets };
  std::string path;
  explicit TempDir(const std::string &prefix = "test", Holds holds = Holds::Files);
  // Under root itself.
  TempDir(const std::string &root, const std::string &prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::vector<std::string> entries() const;
};

#endif
