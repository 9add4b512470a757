// For tests that play a DNS server: a UDP socket on 127.0.0.1 with an
// ephemeral port. One implementation per platform (test_udp_posix.cc,
// test_udp_windows.cc).
#ifndef VELQUIST_PROBE_TEST_UDP_H_
#define VELQUIST_PROBE_TEST_UDP_H_

#include <cstdint>
#include <memory>
#include <string>

namespace velquist::probe {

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

#endif  // VELQUIST_PROBE_TEST_UDP_H_
