/*
 * Runs the edge farm binary as a child process for tests and holds the helpers for port choice,
 * server start with retries, expected digests and requested ranges. A FarmProcess turns its
 * options into a command line, spawns the child and learns the port and CA path from the single
 * line it reads on the child's stdout. From then on it follows the child through the state
 * directory, whose request log is parsed afresh on each ReadLog call. The child must be stopped
 * before that directory is removed, and the destructor keeps this order.
 */
#include "tools/edgefarm/farm_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/sha256.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/content.h"

#ifndef VELQUIST_EDGEFARM_BIN
#error "VELQUIST_EDGEFARM_BIN must name the velquist-edgefarm executable"
#endif

namespace velquist::edgefarm {

namespace {

// Ready takes well under a second on an idle machine; the bound is for a
// machine busy with parallel builds and sanitizer runs.
constexpr auto kReadyTimeout = std::chrono::seconds(120);
constexpr auto kStopGrace = std::chrono::seconds(5);

// Whether a TCP connection to addr:port is refused (nothing listens there).
bool Refused(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing is known about the address, so it does not count as refused.
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  // errno is compared before close() can overwrite it. Other connect failures, such as a timeout,
  // do not count as refused.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

FarmProcess::FarmProcess(const FarmOptions& options) : name_(options.name) {
  if (Error err = MakeTempDir("velquist-farm-", &state_dir_)) {
    error_ = err.message();
    return;
  }
  std::vector<std::string> argv = {VELQUIST_EDGEFARM_BIN, "--state-dir", state_dir_, "--name", options.name,
                                   "--exit-on-stdin-eof"};
  for (const auto& e : options.edges) {
    argv.push_back("--edge");
    argv.push_back(e);
  }
  if (options.deploy) argv.push_back("--deploy");
  if (options.cn_only) argv.push_back("--cn-only");
  if (options.gen) argv.push_back("--gen");
  if (!options.dir.empty()) {
    argv.push_back("--dir");
    argv.push_back(options.dir);
  }
  if (options.port > 0) {
    argv.push_back("--port");
    argv.push_back(std::to_string(options.port));
  }
  Child child;
  std::string stderr_path = state_dir_ + "/stderr.log";
  if (Error err = SpawnChild(argv, stderr_path, /*pipe_stdin=*/true, /*pipe_stdout=*/true, &child)) {
    error_ = err.message();
    return;
  }
  // Recorded before the wait for readiness, so that the failure path below can stop a child that
  // runs but never reports.
  pid_ = child.pid;
  // The farm exits when this end closes, so a test process that dies
  // without running destructors leaves no server behind.
  stdin_fd_ = child.stdin_fd;
  std::string line;
  Error err = ReadLine(child.stdout_fd, kReadyTimeout, &line);
  ::close(child.stdout_fd);
  if (!err) {
    char ca[4096] = "";
    // Both fields must convert: "READY port=4433 ca=/tmp/f/ca.pem" gives 2 and sets port_ to 4433.
    // The width 4095 leaves room in ca for the terminating NUL.
    if (std::sscanf(line.c_str(), "READY port=%d ca=%4095s", &port_, ca) == 2 && port_ > 0) {
      ca_file_ = ca;
      return;
    }
    error_ = "unexpected first line from velquist-edgefarm: " + line;
  } else {
    error_ = "velquist-edgefarm did not become ready: " + err.message();
  }
  // Stopping first means the child has finished writing when its stderr is read; the file is still
  // there because only the destructor removes the directory.
  Stop();
  error_ += "; stderr: " + ReadWholeFile(stderr_path);
}

FarmProcess::~FarmProcess() {
  Stop();
  // Setting the variable to any value, even an empty one, keeps the directory for inspection. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  if (!state_dir_.empty() && std::getenv("VELQUIST_KEEP_FARM") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(state_dir_, ec);
  }
}

// The wait status is kept in a member, so a repeated call returns the first call's result without
// signalling a pid that may by then belong to another process. A child ended by a signal gives
// false, as does one that was never started.
bool FarmProcess::Stop() {
  if (pid_ > 0) {
    exit_status_ = StopChild(pid_, kStopGrace);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  return exit_status_ != -1 && WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 0;
}

std::string FarmProcess::BaseURL() const { return "https://" + name_ + ":" + std::to_string(port_); }

std::string FarmProcess::URL(const std::string& path) const { return BaseURL() + path; }

std::vector<nlohmann::json> FarmProcess::ReadLog() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(state_dir_ + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // The farm may still be writing, so the last line can be incomplete; the non-throwing parse
    // drops it and a later call can pick it up whole.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> FarmProcess::ReadLog(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& j : ReadLog()) {
    if (j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

// The environment belongs to the whole process and the call overwrites, so with several farms the
// CA set last is the one in effect.
void SetTrustedCA(const std::string& ca_pem_path) { ::setenv("SSL_CERT_FILE", ca_pem_path.c_str(), 1); }

std::unique_ptr<FarmProcess> StartTrustedFarm(FarmOptions o) {
  o.deploy = false;
  auto farm = std::make_unique<FarmProcess>(o);
  if (farm->ok()) SetTrustedCA(farm->ca_file());
  return farm;
}

std::string DeadEdgeAddress(int port) {
  for (int last = 200; last < 255; last++) {
    std::string addr = "127.0.0." + std::to_string(last);
    if (Refused(addr, port)) return addr;
  }
  return "127.0.0.254";
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname() reads the choice back. The socket is closed
  // before returning, so the port is not reserved, and 0 is returned on failure.
  a.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string GenDigest(int64_t size) {
  constexpr int64_t kBlock = 1 << 20;
  sha256Hasher h;
  std::string block;
  for (int64_t off = 0; off < size; off += kBlock) {
    // The last block shrinks to what is left: 2621440 bytes hash as two blocks of 1048576 and one
    // of 524288. Size 0 skips the loop and gives the digest of empty input.
    block.resize(static_cast<size_t>(std::min(kBlock, size - off)));
    for (size_t i = 0; i < block.size(); ++i) block[i] = GenByte(off + static_cast<int64_t>(i));
    h.Update(block.data(), block.size());
  }
  return h.HexDigest();
}

std::string FileDigest(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  sha256Hasher h;
  // A short final read fails the stream but still reports its bytes through gcount(), so the tail
  // is hashed too: 70000 bytes arrive as 65536 and then 4464.
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) h.Update(buf, static_cast<size_t>(f.gcount()));
  return h.HexDigest();
}

Error StartServerOnFreePort(const std::function<std::vector<std::string>(int port)>& argv_for,
                            const std::string& stderr_path, const std::string& log_path, pid_t* pid, int* port) {
  std::string why;
  for (int attempt = 0; attempt < 3; attempt++) {
    *port = FreeLoopbackPort();
    Child child;
    // A spawn error ends the call at once; only a server that does not come to listen gets another
    // port. argv_for runs per attempt because the configuration it writes contains the port.
    if (Error err = SpawnChild(argv_for(*port), stderr_path, false, false, &child)) return err;
    if (WaitUntilListening(child.pid, *port, std::chrono::seconds(120))) {
      *pid = child.pid;
      return Error();
    }
    why = ReadWholeFile(stderr_path) + ReadWholeFile(log_path);
  }
  return Error::New("did not start: " + why);
}

std::vector<std::pair<int64_t, int64_t>> AskedSpans(const std::vector<nlohmann::json>& requests) {
  std::vector<std::pair<int64_t, int64_t>> asked;
  for (const nlohmann::json& r : requests) {
    long long a = 0, b = 0;
    // The header's last byte is inclusive, hence b + 1. An open-ended "bytes=500-" converts one
    // number and is skipped.
    if (std::sscanf(r.value("range", "").c_str(), "bytes=%lld-%lld", &a, &b) == 2) asked.emplace_back(a, b + 1);
  }
  std::sort(asked.begin(), asked.end());
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& [a, b] : asked) {
    // Sorting by start means only the last span can touch the next one. Requests for 0-99, 100-199
    // and 300-399 give [0,200) and [300,400); max() keeps the longer end when one request lies
    // inside another.
    if (!out.empty() && a <= out.back().second) {
      out.back().second = std::max(out.back().second, b);
    } else {
      out.emplace_back(a, b);
    }
  }
  return out;
}

}  // namespace velquist::edgefarm
