// Loopback sockets for tests: a UDP socket for playing a DNS server, and a
// TCP port that refuses connections. One implementation per platform
// (test_net_posix.cc, test_net_windows.cc).
#ifndef VELQUIST_PROBE_TEST_NET_H_
#define VELQUIST_PROBE_TEST_NET_H_

#include <cstdint>
#include <memory>
#include <string>

namespace velquist::probe {

// A TCP port on 127.0.0.1 that was bound a moment ago and is closed now, so
// connections to it are refused.
uint16_t refusingTCPPort();

// A UDP socket on 127.0.0.1 with an ephemeral port.
class loopbackUDP {
 public:
  loopbackUDP();
  ~loopbackUDP();
  loopbackUDP(const loopbackUDP&) = delete;
  loopbackUDP& operator=(const loopbackUDP&) = delete;

  uint16_t port() const;
  // The server list for resolverConfig: "127.0.0.1:PORT".
  std::string Servers() const { return "127.0.0.1:" + std::to_string(port()); }
  // Waits up to `wait_ms` for a datagram and returns it, keeping its sender
  // for Reply; empty when none came.
  std::string Receive(int wait_ms);
  // Sends `data` to the sender of the last datagram received.
  void Reply(const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_TEST_NET_H_
