#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/probe/test_net.h"

namespace velquist::probe {

uint16_t refusingTCPPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

struct loopbackUDP::Impl {
  int fd = -1;
  uint16_t port = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
};

loopbackUDP::loopbackUDP() : impl_(std::make_unique<Impl>()) {
  impl_->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(impl_->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
}

loopbackUDP::~loopbackUDP() { close(impl_->fd); }

uint16_t loopbackUDP::port() const { return impl_->port; }

std::string loopbackUDP::Receive(int wait_ms) {
  pollfd p{impl_->fd, POLLIN, 0};
  // A timeout (0) and a poll failure (-1) both come back as an empty string.
  if (poll(&p, 1, wait_ms) <= 0) return "";
  char buf[512];
  // recvfrom overwrites this with the length of the stored address, so the full capacity is set
  // again before each call.
  impl_->from_len = sizeof impl_->from;
  ssize_t n = recvfrom(impl_->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&impl_->from), &impl_->from_len);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void loopbackUDP::Reply(const std::string& data) {
  sendto(impl_->fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&impl_->from), impl_->from_len);
}

}  // namespace velquist::probe
