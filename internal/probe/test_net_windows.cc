/*
 * Winsock counterpart of the loopback helpers: port 0 lets the system choose a port, and
 * getsockname reveals it. Winsock has to be started before any socket call, so the TCP helper and
 * the UDP constructor each call WSAStartup, matched by a WSACleanup at the end of the helper and
 * in the destructor. Reply uses the address that Receive stored.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/probe/test_net.h"

namespace velquist::probe {

uint16_t refusingTCPPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  // Closing comes before WSACleanup, since socket calls need Winsock still running.
  closesocket(s);
  WSACleanup();
  return ntohs(sa.sin_port);
}

struct loopbackUDP::Impl {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  sockaddr_storage from{};
  int from_len = 0;
};

loopbackUDP::loopbackUDP() : impl_(std::make_unique<Impl>()) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  impl_->s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(impl_->s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int len = sizeof sa;
  getsockname(impl_->s, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
}

loopbackUDP::~loopbackUDP() {
  closesocket(impl_->s);
  WSACleanup();
}

uint16_t loopbackUDP::port() const { return impl_->port; }

std::string loopbackUDP::Receive(int wait_ms) {
  // POLLRDNORM asks for normal data only; a timeout or a WSAPoll error gives an empty string
  // below.
  WSAPOLLFD p{impl_->s, POLLRDNORM, 0};
  if (WSAPoll(&p, 1, wait_ms) <= 0) return "";
  char buf[512];
  // In and out parameter: recvfrom shrinks it to the actual address length, so it is reset for
  // each call.
  impl_->from_len = sizeof impl_->from;
  int n = recvfrom(impl_->s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&impl_->from), &impl_->from_len);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void loopbackUDP::Reply(const std::string& data) {
  sendto(impl_->s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&impl_->from),
         impl_->from_len);
}

}  // namespace velquist::probe
