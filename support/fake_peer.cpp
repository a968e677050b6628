/*
 * Plays the far end of a connection with one canned reply. The constructor listens on a unix
 * socket or a loopback TCP port and, given a non-empty reply, starts a thread that serves a single
 * client; with an empty one, clients can connect but get no answer. The destructor ends and joins
 * that thread.
 */
#include "fake_peer.h"

#include <glib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

FakePeer::FakePeer(std::string reply, On on, Then then)
    : dir_("peer", TempDir::Holds::Sockets), reply_(std::move(reply)), then_(then)
{
  bool listening = false;
  if (on == On::Unix) {
    const std::string path = dir_.path + "/bus";
    if (path.size() > kSocketPathMax)
      throw std::runtime_error("the socket path " + path + " is " + std::to_string(path.size()) +
                               " bytes, over the " + std::to_string(kSocketPathMax) +
                               " a unix socket address holds");
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path.c_str(), sizeof address.sun_path);
    listening = listener_ >= 0 && path.size() < sizeof address.sun_path &&
                bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    address_ = "unix:path=" + path;
  } else {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname reads it back for address_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listening = listener_ >= 0 &&
                bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    address_ = "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(address.sin_port));
  }
  if (!listening || listen(listener_, 4) != 0) {
    if (listener_ >= 0)
      close(listener_);
    throw std::runtime_error("cannot listen at " + address_);
  }
  // Started last: a throw with the thread running would destroy a joinable std::thread and
  // terminate the process.
  if (!reply_.empty())
    server_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer()
{
  shutdown(listener_, SHUT_RDWR); // ends a pending accept
  if (server_.joinable())
    server_.join();
  // Closed only after the join, so serve cannot accept on a reused descriptor number.
  close(listener_);
}

void FakePeer::serve() const
{
  int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0)
    return;
  char buffer[4096];
  if (read(peer, buffer, sizeof buffer) > 0) {
    (void)write(peer, reply_.data(), reply_.size());
    // Drains until the client closes; shutting down the listener does not wake this read, so the
    // destructor's join waits for the client.
    while (then_ == Then::Listen && read(peer, buffer, sizeof buffer) > 0) {
    }
  }
  close(peer);
}
