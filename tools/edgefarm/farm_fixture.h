// Test fixtures: the edge farm (velquist-edgefarm), nginx and Apache httpd,
// each run as a child process on loopback for the length of one test
// object, with a CA that the client can be told to trust.
//
//   FarmProcess farm({.edges = {"127.0.0.2", "127.0.0.3,fault=flip#1"}});
//   ASSERT_TRUE(farm.ok()) << farm.error();
//   SetTrustedCA(farm.ca_file());
//   std::string url = farm.URL(kTestFilePath);  // https://localhost:PORT/files/...
//   ... pin the client to "127.0.0.2" ...
//   auto log = farm.ReadLog();
//
// Destruction stops the child (SIGTERM, SIGKILL after 5 s) and removes its
// temporary directory, also when the test failed.
#ifndef VELQUIST_TOOLS_EDGEFARM_FARM_FIXTURE_H_
#define VELQUIST_TOOLS_EDGEFARM_FARM_FIXTURE_H_

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velquist::edgefarm {

struct FarmOptions {
  // Edge SPECs as velquist-edgefarm --edge takes them (see its --help),
  // e.g. "127.0.0.2,rate=1000000,cache=HIT,fault=status:503#1", or for
  // a chunked download "127.0.0.3,etag=v:run-2,fault=cut:4096@/gen/65536.bin^16384#1".
  // Empty: one plain edge on 127.0.0.1.
  std::vector<std::string> edges;
  bool deploy = true;        // the nine deployment files
  bool gen = true;           // /gen/<N>.bin
  std::string dir;           // also serve this directory (empty: none)
  std::string name = "localhost";  // certificate host name
  bool cn_only = false;      // the certificate names it only as its common name
  int port = 0;              // 0: the farm picks a free port
};

class FarmProcess {
 public:
  // Starts the farm and waits up to 120 s for it to be ready. Check ok().
  explicit FarmProcess(const FarmOptions& options = FarmOptions());
  ~FarmProcess();
  FarmProcess(const FarmProcess&) = delete;
  FarmProcess& operator=(const FarmProcess&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the start failed; empty when ok.
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // Absolute path of the CA certificate that signed the farm's certificate.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& state_dir() const { return state_dir_; }
  const std::string& name() const { return name_; }
  // "https://NAME:PORT" + path; path starts with '/'.
  std::string URL(const std::string& path) const;
  // "https://NAME:PORT": a base URL for the site.
  std::string BaseURL() const;

  // Every log line so far, parsed; lines that do not parse are skipped.
  std::vector<nlohmann::json> ReadLog() const;
  // Only the lines with "event" equal to `event` ("conn", "request", "cleartext").
  std::vector<nlohmann::json> ReadLog(const std::string& event) const;

  // Stops the child now and waits for it; true when it exited with status 0.
  // Idempotent; the destructor calls it.
  bool Stop();

 private:
  std::string error_;
  std::string state_dir_;
  std::string ca_file_;
  std::string name_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int exit_status_ = -1;
};

// Makes the pinned client trust `ca_pem_path` (it honours SSL_CERT_FILE).
void SetTrustedCA(const std::string& ca_pem_path);

// Starts a farm as `o` says, without the deployed site files, and once it
// runs makes the pinned client trust its CA; the caller checks ok().
std::unique_ptr<FarmProcess> StartTrustedFarm(FarmOptions o);

// A loopback address on which nothing listens on `port`, so connections to
// it are refused: 127.0.0.200 or the next free one above it.
std::string DeadEdgeAddress(int port);

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Starts a server as a child on a free 127.0.0.1 port and waits (generously:
// the machine may be busy) until the port takes connections. `argv_for(port)`
// writes the server's configuration for that port and returns its command
// line; its standard error goes to `stderr_path`. A port taken between its
// choice and the server's bind costs a fresh try, three in all. On failure
// the error holds the server's standard error and `log_path`'s text.
Error StartServerOnFreePort(const std::function<std::vector<std::string>(int port)>& argv_for,
                            const std::string& stderr_path, const std::string& log_path, pid_t* pid, int* port);

// Hex SHA-256 of /gen/<size>.bin: what a download of it must produce.
std::string GenDigest(int64_t size);

// Hex SHA-256 of the file at `path` (of what could be read of it).
std::string FileDigest(const std::string& path);

// The bytes that requests (the farm's log lines) asked for by "bytes=a-b",
// merged into [first, end) spans in file order; other ranges are skipped.
std::vector<std::pair<int64_t, int64_t>> AskedSpans(const std::vector<nlohmann::json>& requests);

// How long nginx keeps a connection; zeros keep nginx's defaults.
struct NginxOptions {
  int keepalive_requests = 0;  // requests a connection serves before nginx ends it (GOAWAY)
  int keepalive_timeout_ms = 0;  // idle time before nginx ends a connection
};

// nginx serving the deployment files over HTTPS with HTTP/2 on
// 127.0.0.1:<port>, with a certificate for "localhost" from a fresh CA. It
// logs "CONNECTION STATUS RANGE" per request to prefix()/access.log.
class NginxProcess {
 public:
  // True when nginx is installed (tests skip otherwise).
  static bool Available();
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // Writes the files and configuration and starts nginx; waits up to 120 s
  // until the port accepts connections. Check ok().
  explicit NginxProcess(const NginxOptions& options = NginxOptions());
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& prefix() const { return prefix_; }
  // "https://localhost:PORT" + path.
  std::string URL(const std::string& path) const;

  // Stops nginx and waits for it. Idempotent.
  void Stop();

 private:
  std::string error_;
  std::string prefix_;
  std::string ca_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Apache httpd serving a directory over HTTPS with HTTP/2 on
// 127.0.0.1:<port>, with a certificate for "localhost" from a fresh CA and
// no entity tags (FileETag None): Last-Modified is its only validator. It
// logs "PROTOCOL STATUS RANGE" per request.
//
//   ApacheProcess apache;
//   ASSERT_TRUE(apache.ok()) << apache.error();
//   write files under apache.docroot(), then fetch apache.URL("/name")
class ApacheProcess {
 public:
  // True when Apache httpd is installed (tests skip otherwise).
  static bool Available();
  static constexpr const char* kBinary = "/usr/sbin/apache2";
  static constexpr const char* kModules = "/usr/lib/apache2/modules";

  // Writes the configuration and starts httpd in the foreground; waits up
  // to 120 s until the port accepts connections. Check ok().
  ApacheProcess();
  ~ApacheProcess();
  ApacheProcess(const ApacheProcess&) = delete;
  ApacheProcess& operator=(const ApacheProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // The served directory: readable by the user httpd serves as.
  std::string docroot() const { return root_ + "/html"; }
  // "https://localhost:PORT" + path.
  std::string URL(const std::string& path) const;
  // The access log's lines so far.
  std::vector<std::string> AccessLog() const;

  // Stops httpd and waits for it. Idempotent.
  void Stop();

 private:
  std::string error_;
  std::string root_;
  std::string ca_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_FARM_FIXTURE_H_
