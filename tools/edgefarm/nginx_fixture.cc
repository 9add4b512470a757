/*
 * Runs nginx as a child process over a private prefix directory that holds its configuration,
 * certificates, served files, temporary files and logs. The constructor fills the prefix step by
 * step and stops at the first error, leaving the text in error_. It then passes a callback to
 * StartServerOnFreePort, which rewrites the configuration for each port tried. The destructor
 * stops the child before deleting the prefix.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/probe/testfiles.h"
#include "tools/edgefarm/certs.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::edgefarm {

namespace {

// Everything nginx would otherwise write to system paths stays in the prefix;
// as root with master_process off it serves from the single process itself,
// so no user switch and no "user" directive is involved.
std::string Config(const std::string& prefix, int port, const NginxOptions& o) {
  std::string p = prefix;
  // In the foreground the spawned pid is the server itself, so StopChild reaches it. A zero option
  // writes no directive, while a keepalive_timeout_ms of 250 writes "keepalive_timeout 250ms;".
  // $connection in the log format shows which requests shared a connection.
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log info;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  log_format conn '$connection $status $http_range';\n"
         "  access_log " + p + "/access.log conn;\n" +
         (o.keepalive_requests > 0 ? "  keepalive_requests " + std::to_string(o.keepalive_requests) + ";\n" : "") +
         (o.keepalive_timeout_ms > 0 ? "  keepalive_timeout " + std::to_string(o.keepalive_timeout_ms) + "ms;\n"
                                     : "") +
         "  client_body_temp_path " + p + "/tmp/body;\n"
         "  proxy_temp_path " + p + "/tmp/proxy;\n"
         "  fastcgi_temp_path " + p + "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " + p + "/tmp/uwsgi;\n"
         "  scgi_temp_path " + p + "/tmp/scgi;\n"
         "  types { application/octet-stream bin; }\n"
         "  default_type application/octet-stream;\n"
         "  gzip off;\n"
         "  sendfile on;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
         "    server_name localhost;\n"
         "    ssl_certificate " + p + "/localhost.pem;\n"
         "    ssl_certificate_key " + p + "/localhost.key;\n"
         "    root " + p + "/html;\n"
         "    location /files/ {\n"
         "      add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
         "    }\n"
         "  }\n"
         "}\n";
}

}  // namespace

bool NginxProcess::Available() { return ::access(kBinary, X_OK) == 0; }

NginxProcess::NginxProcess(const NginxOptions& options) {
  if (Error err = MakeTempDir("velquist-nginx-", &prefix_)) {
    error_ = err.message();
    return;
  }
  std::error_code ec;
  // nginx creates the body, proxy and other temp directories itself, but not their parent.
  std::filesystem::create_directories(prefix_ + "/tmp", ec);
  if (Error err = probe::WriteDeploymentFiles(prefix_ + "/html")) {
    error_ = err.message();
    return;
  }
  Certificates certs;
  if (Error err = MakeCertificates("localhost", &certs)) {
    error_ = err.message();
    return;
  }
  if (Error err = WriteCertificates(certs, prefix_)) {
    error_ = err.message();
    return;
  }
  ca_file_ = prefix_ + "/ca.pem";

  const std::string conf = prefix_ + "/nginx.conf";
  const std::string stderr_path = prefix_ + "/stderr.log";
  auto argv = [&](int port) -> std::vector<std::string> {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx is spawned. Opening it truncates, which replaces the configuration of an earlier
    // attempt.
    std::ofstream(conf) << Config(prefix_, port, options);
    return {kBinary, "-p", prefix_, "-c", conf, "-e", stderr_path};
  };
  // pid_ is set only on success, so after a failed start Stop() has nothing to signal.
  if (Error err = StartServerOnFreePort(argv, stderr_path, prefix_ + "/error.log", &pid_, &port_)) {
    error_ = "nginx " + err.message();
  }
}

NginxProcess::~NginxProcess() {
  Stop();
  // An empty prefix means no directory was made. Removal errors go into ec, since a destructor
  // must not throw.
  if (!prefix_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
}

void NginxProcess::Stop() {
  if (pid_ > 0) StopChild(pid_, std::chrono::seconds(5));
  // Forgetting the pid makes a second call, such as the destructor's after an explicit Stop(), do
  // nothing.
  pid_ = -1;
}

std::string NginxProcess::URL(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace velquist::edgefarm
