// The edge farm: one HTTPS server per simulated edge address, all on one
// port, serving a ContentStore with each edge's pacing, cache header and
// faults, and logging every connection and request as a JSON line.
//
// Threads: one acceptor per edge and one per connection, using blocking
// TLS sockets. Stop() wakes every wait (accept, stalls, pacing sleeps, reads
// and writes) through a shared event descriptor and socket shutdowns, then
// joins every thread.
#ifndef VELQUIST_TOOLS_EDGEFARM_FARM_H_
#define VELQUIST_TOOLS_EDGEFARM_FARM_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/edgespec.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velquist::edgefarm {

struct FarmConfig {
  std::vector<EdgeSpec> edges;  // at least one
  int port = 0;                 // 0: a free port, chosen by binding the first edge
  std::string cert_pem;         // leaf certificate
  std::string key_pem;          // its private key
  std::string log_path;         // JSON lines, appended
};

class Farm {
 public:
  explicit Farm(ContentStore* store);  // store outlives the farm
  ~Farm();                             // stops
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Loads the certificate, opens the log, binds every edge on one port and
  // starts accepting. On error nothing is left running.
  Error Start(const FarmConfig& config);
  // The port every edge listens on; valid after a successful Start.
  int port() const { return port_; }
  // Closes listeners and live connections, ends stalls and sleeps, and joins
  // every thread. Idempotent.
  void Stop();

 private:
  struct Edge;
  struct Conn;
  class Log;

  void AcceptLoop(Edge* edge);
  void Serve(Edge* edge, int fd, uint64_t id, std::string peer);
  void ReapFinished();
  // Waits up to `ms` (negative: without limit) for Stop; true when stopping.
  // With fd >= 0 the wait also ends when the peer hangs up.
  bool WaitStop(int64_t ms, int fd = -1);

  ContentStore* store_;
  int port_ = 0;
  int stop_fd_ = -1;  // eventfd, readable once stopping
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_conn_{1};
  SSL_CTX* ssl_ctx_ = nullptr;
  std::unique_ptr<Log> log_;
  std::vector<std::unique_ptr<Edge>> edges_;

  std::mutex conns_mu_;
  std::map<uint64_t, int> live_fds_;  // guarded by conns_mu_
  std::list<std::unique_ptr<Conn>> conns_;  // guarded by conns_mu_
  bool stopped_ = false;
};

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_FARM_H_
