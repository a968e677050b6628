// Something listening where a bus should be that is not one: it takes one
// connection and answers the first thing it reads with a fixed reply (or,
// with none, never accepts), then reads until the other side goes, or hangs
// up.
#ifndef SUPPORT_FAKE_PEER_H
#define SUPPORT_FAKE_PEER_H

#include "temp_dir.h"

#include <string>
#include <thread>

class FakePeer {
public:
  enum class On { Unix, Tcp }; // a socket in a directory of its own, or loopback
  enum class Then { Listen, HangUp };
  explicit FakePeer(std::string reply = {}, On on = On::Unix, Then then = Then::Listen);
  ~FakePeer();
  FakePeer(const FakePeer &) = delete;
  FakePeer &operator=(const FakePeer &) = delete;

  std::string address() const { return address_; }

  // What a client of sd-bus reads as its authentication accepted, the
  // descriptor negotiation included.
  static constexpr const char *kAuthenticates =
      "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";

private:
  void serve() const;

  TempDir dir_;
  std::string reply_;
  Then then_;
  std::string address_;
  int listener_ = -1;
  std::thread server_;
};

#endif
