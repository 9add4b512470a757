#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/edgefarm/certs.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::edgefarm {

namespace {

// Everything httpd would otherwise read from or write to system paths (its
// run directory, mutexes, logs, the pid file) stays under `root`. Only the
// modules needed are loaded; mod_unixd, built in, lets root hand the
// serving processes to an ordinary user, which the files must be readable
// by.
std::string Config(const std::string& root, int port) {
  const std::string m = ApacheProcess::kModules;
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  return "ServerRoot \"" + root + "\"\n"
         "DefaultRuntimeDir \"" + root + "\"\n"
         "PidFile \"" + root + "/httpd.pid\"\n"
         "ErrorLog \"" + root + "/error.log\"\n"
         "LogLevel warn\n"
         "LoadModule mpm_event_module " + m + "/mod_mpm_event.so\n"
         "LoadModule authz_core_module " + m + "/mod_authz_core.so\n"
         "LoadModule ssl_module " + m + "/mod_ssl.so\n"
         "LoadModule http2_module " + m + "/mod_http2.so\n"
         "User nobody\n"
         "Group nogroup\n"
         "Listen " + listen + "\n"
         "ServerName localhost\n"
         "Protocols h2 http/1.1\n"
         "FileETag None\n"
         "LogFormat \"%H %>s %{Range}i\" brief\n"
         "CustomLog \"" + root + "/access.log\" brief\n"
         "DocumentRoot \"" + root + "/html\"\n"
         "<Directory \"" + root + "/html\">\n"
         "  Require all granted\n"
         "</Directory>\n"
         "<VirtualHost " + listen + ">\n"
         "  SSLEngine on\n"
         "  SSLCertificateFile \"" + root + "/localhost.pem\"\n"
         "  SSLCertificateKeyFile \"" + root + "/localhost.key\"\n"
         "</VirtualHost>\n";
}

}  // namespace

bool ApacheProcess::Available() {
  return ::access(kBinary, X_OK) == 0 && ::access((std::string(kModules) + "/mod_http2.so").c_str(), R_OK) == 0;
}

ApacheProcess::ApacheProcess() {
  if (Error err = MakeTempDir("velquist-apache-", &root_)) {
    error_ = err.message();
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(docroot(), ec);
  // The serving user needs to reach the files; the key stays root's (httpd
  // reads it before it changes user).
  ::chmod(root_.c_str(), 0755);
  ::chmod(docroot().c_str(), 0755);
  Certificates certs;
  if (Error err = MakeCertificates("localhost", &certs)) {
    error_ = err.message();
    return;
  }
  if (Error err = WriteCertificates(certs, root_)) {
    error_ = err.message();
    return;
  }
  ca_file_ = root_ + "/ca.pem";

  const std::string conf = root_ + "/httpd.conf";
  auto argv = [&](int port) -> std::vector<std::string> {
    std::ofstream(conf) << Config(root_, port);
    return {kBinary, "-d", root_, "-f", conf, "-DFOREGROUND"};
  };
  if (Error err = StartServerOnFreePort(argv, root_ + "/stderr.log", root_ + "/error.log", &pid_, &port_)) {
    error_ = "httpd " + err.message();
  }
}

ApacheProcess::~ApacheProcess() {
  Stop();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

void ApacheProcess::Stop() {
  // SIGTERM stops the parent and, through it, the serving processes.
  if (pid_ > 0) StopChild(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

std::string ApacheProcess::URL(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::vector<std::string> ApacheProcess::AccessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(root_ + "/access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace velquist::edgefarm
