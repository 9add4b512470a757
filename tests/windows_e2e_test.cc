// The cross-built Windows program, velquist.exe, run under wine against the
// edge farm running natively on loopback. scripts/test-windows.sh builds the
// program, makes the wine prefix and runs these with VELQUIST_WINDOWS_EXE,
// WINEPREFIX and VELQUIST_WINE set; without them there is nothing to run.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/temp_dir.h"
#include "tests/run_program.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist {
namespace {

namespace fs = std::filesystem;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using nlohmann::json;

constexpr int64_t kMiB = 1048576;
constexpr const char* kTestFile = "/files/speed-test-8m-v1.bin";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The Windows name of a Linux path: wine shows the root as drive Z:.
std::string winPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

bool has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// The text of a terminal's output without its control sequences (ESC [ ...
// final byte), as wine draws a console on a terminal with them.
std::string withoutControls(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      continue;
    }
    if (s[i] != '\r') out += s[i];
  }
  return out;
}

struct TerminalRun {
  int exit_code = -1;
  std::string out;  // as the terminal got it
};

// Runs argv on a new pseudo-terminal, so that wine gives the program a real
// console, with `extra_env` added. `tick` is called after each read and at
// least every 200 ms with a function that types into the terminal. Killed
// after `limit`.
TerminalRun RunInTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                          const std::function<void(const std::function<void(const std::string&)>&)>& tick,
                          std::chrono::seconds limit) {
  TerminalRun res;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) {
    for (const std::string& e : extra_env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  auto type = [master](const std::string& text) { (void)!write(master, text.data(), text.size()); };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    poll(&p, 1, 200);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the terminal's other side is gone
      res.out.append(buf, static_cast<size_t>(n));
    }
    tick(type);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

class WindowsProgram : public testing::Test {
 protected:
  void SetUp() override {
    exe_ = env("VELQUIST_WINDOWS_EXE");
    prefix_ = env("WINEPREFIX");
    wine_ = env("VELQUIST_WINE");
    if (exe_.empty() || prefix_.empty() || wine_.empty()) {
      GTEST_SKIP() << "VELQUIST_WINDOWS_EXE, WINEPREFIX and VELQUIST_WINE are not set "
                      "(scripts/test-windows.sh sets them)";
    }
    dir_ = MakeTempDir("velquist-windows-e2e-");
    ASSERT_FALSE(dir_.empty());
    // Every run starts without a speed history of an earlier one.
    for (const std::string& h : HistoryFiles()) fs::remove(h);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  RunResult RunWindows(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> all = {exe_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(wine_, all, extra_env, false, std::chrono::seconds(300));
  }

  // The history files of the prefix's users: %LocalAppData%\velquist\history.json.
  std::vector<std::string> HistoryFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(fs::path(prefix_) / "drive_c" / "users", ec)) {
      fs::path h = user.path() / "AppData" / "Local" / "velquist" / "history.json";
      if (fs::exists(h)) out.push_back(h.string());
    }
    return out;
  }

  std::string exe_, prefix_, wine_, dir_;
};

// The texts end in line feeds as on Linux: the console code of the Windows
// program writes the bytes to a pipe as they are, standard error included.
TEST_F(WindowsProgram, SameBytesAsTheLinuxProgram) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"},     {"-h"},   {"--help"}, {"version"}, {"--Version"},     {"-v"}, {"foo"}, {"未知命令"},
      {"test", "--connections", "x"},   // parse error: usage on standard error
      {"test", "--connections", "9"},   // after the pause prompt, which reads an empty standard input
      {"get"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    RunResult linux_run = RunProgram(VELQUIST_EXE, args, {}, false);
    RunResult windows_run = RunWindows(args);
    EXPECT_EQ(windows_run.exit_code, linux_run.exit_code);
    EXPECT_EQ(windows_run.out, linux_run.out);
    EXPECT_EQ(windows_run.err, linux_run.err);
    EXPECT_FALSE(has(windows_run.out + windows_run.err, "\r"));
  }
}

// The speed test to its recommendation: the unthrottled edge wins over the
// DNS answer and a slower edge, and the stable speed lands in the history
// under the user's local application data.
TEST_F(WindowsProgram, SpeedTestRecommendsTheFastestEdge) {
  FarmProcess farm({.edges = {
                        "127.0.0.1,rate=2097152,delay=150,cache=MISS",  // what DNS gives: slow
                        "127.0.0.2,cache=HIT",                          // fast
                        "127.0.0.3,rate=4194304,delay=20,cache=HIT",    // medium
                        std::string("127.0.0.4,cache=HIT,fault=flip@") + kTestFile,
                    }});
  ASSERT_TRUE(farm.ok()) << farm.error();
  RunResult r = RunWindows({"test", "--no-pause", "--base-url", farm.BaseURL(), "--ips", "127.0.0.2,127.0.0.3,127.0.0.4"},
                           {"SSL_CERT_FILE=" + winPath(farm.ca_file())});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t at = 0;
  for (int i = 1; i <= 9; i++) {
    size_t p = r.out.find("[" + std::to_string(i) + "/9] ", at);
    ASSERT_NE(p, std::string::npos) << "stage " << i << " missing\n" << r.out;
    at = p;
  }
  EXPECT_TRUE(has(r.out, "      用户指定       3 个\n")) << r.out;
  EXPECT_TRUE(has(r.out, "      [失败] SHA-256 不一致\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  推荐入口：127.0.0.2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  完整性：两轮共 16 个分段 SHA-256 全部通过\n")) << r.out;
  EXPECT_FALSE(has(r.out, "按回车键关闭窗口"));
  EXPECT_EQ(r.err, "");

  std::vector<std::string> files = HistoryFiles();
  ASSERT_EQ(files.size(), 1u) << "no history.json under %LocalAppData%\\velquist";
  std::ifstream f(files[0]);
  std::stringstream ss;
  ss << f.rdbuf();
  json h = json::parse(ss.str(), nullptr, false);
  ASSERT_TRUE(h.is_object() && h.contains("localhost")) << ss.str();
  ASSERT_EQ(h["localhost"].size(), 2u) << ss.str();
  EXPECT_EQ(h["localhost"][0]["ip"], "127.0.0.2");
  EXPECT_EQ(h["localhost"][1]["ip"], "127.0.0.3");
}

// A ranged download of 40 MiB through two edges into a file with a Chinese
// name, its digest checked against the one the user gave. The edges are
// paced so that the download lasts seconds: the second edge joins when its
// sample ends, and unpaced the first could have taken every chunk by then.
TEST_F(WindowsProgram, GetThroughTwoEdges) {
  FarmProcess farm({.edges = {"127.0.0.1,rate=4000000", "127.0.0.2,rate=4000000"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const int64_t size = 40 * kMiB;
  const std::string want = edgefarm::GenDigest(size);
  const std::string out = dir_ + "/下载 文件.bin";
  RunResult r = RunWindows({"get", "-o", winPath(out), "--ips", "127.0.0.2", "--sha256", want,
                            farm.URL("/gen/" + std::to_string(size) + ".bin")},
                           {"SSL_CERT_FILE=" + winPath(farm.ca_file())});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "启用 4 路动态分片（每片 4 MiB）")) << r.out;
  EXPECT_TRUE(has(r.out, "[完成] 与指定 SHA-256 完全一致\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  保存位置：" + winPath(out) + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  SHA-256：" + want + "\n")) << r.out;
  EXPECT_EQ(edgefarm::FileDigest(out), want);
  EXPECT_FALSE(fs::exists(out + ".part"));
  EXPECT_FALSE(fs::exists(out + ".state.json"));

  // The chunks came through both edges.
  std::set<std::string> edges;
  for (const json& req : farm.ReadLog("request")) {
    std::string range = req.value("range", "");
    if (!range.empty() && range != "bytes=0-0" && range != "bytes=0-65535" && range != "bytes=0-1048575") {
      edges.insert(req["edge"].get<std::string>());
    }
  }
  EXPECT_EQ(edges, (std::set<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// What a script reads on Windows too: -json - puts the object alone on
// standard output (the console on standard error), -json FILE lands whole,
// and -quiet leaves the summary box alone.
TEST_F(WindowsProgram, ScriptsReadTheOutcome) {
  FarmProcess farm({.edges = {"127.0.0.1"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const int64_t size = 6 * kMiB;
  const std::string url = farm.URL("/gen/" + std::to_string(size) + ".bin");
  const std::string out = dir_ + "/out.bin";
  const std::string keys = dir_ + "/keys.log";
  // Nor does the environment turn on the logging of TLS secrets.
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + winPath(farm.ca_file()), "SSLKEYLOGFILE=" + winPath(keys)};
  RunResult r = RunWindows({"get", "-json", "-", "-o", winPath(out), url}, env);
  EXPECT_FALSE(fs::exists(keys));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["path"], winPath(out));
  EXPECT_EQ(j["sha256"], edgefarm::GenDigest(size));
  EXPECT_TRUE(has(r.err, "[1/7] ")) << r.err;
  EXPECT_TRUE(has(r.err, "  保存位置：" + winPath(out) + "\n")) << r.err;

  const std::string report = dir_ + "/report.json";
  RunResult quiet = RunWindows({"get", "-quiet", "-force", "-json", winPath(report), "-o", winPath(out), url}, env);
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out.rfind("\n+--", 0), 0u) << quiet.out;
  EXPECT_FALSE(has(quiet.out, "\r")) << quiet.out;
  EXPECT_FALSE(has(quiet.out, "[1/7]")) << quiet.out;
  j = json::parse(edgefarm::ReadWholeFile(report), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["size"], size);
}

// Ctrl+C typed on the console in the middle of a chunked download: the
// console handler stops the download, which keeps its done chunks, ends with
// the failure line and exit status 130.
TEST_F(WindowsProgram, CtrlCStopsADownloadAndKeepsItsChunks) {
  FarmProcess farm({.edges = {"127.0.0.1,rate=4000000", "127.0.0.2,rate=4000000"}, .deploy = false});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const int64_t size = 32 * kMiB;
  const std::string out = dir_ + "/out.bin";
  const std::string state = out + ".state.json";
  bool typed = false;
  TerminalRun r = RunInTerminal(
      {wine_, exe_, "get", "-o", winPath(out), "--ips", "127.0.0.2", "-connections", "2",
       farm.URL("/gen/" + std::to_string(size) + ".bin")},
      {"SSL_CERT_FILE=" + winPath(farm.ca_file()), "TERM=xterm"},
      [&](const std::function<void(const std::string&)>& type) {
        if (typed) return;
        json st = json::parse(edgefarm::ReadWholeFile(state), nullptr, false);
        if (!st.is_discarded() && st.contains("done") && std::count(st["done"].begin(), st["done"].end(), true) >= 1) {
          type("\x03");
          typed = true;
        }
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(typed) << r.out;
  EXPECT_EQ(r.exit_code, 130) << r.out;
  json st = json::parse(edgefarm::ReadWholeFile(state), nullptr, false);
  ASSERT_FALSE(st.is_discarded()) << r.out;
  std::vector<bool> done = st["done"].get<std::vector<bool>>();
  const auto kept = std::count(done.begin(), done.end(), true);
  ASSERT_LT(kept, 8) << "finished before Ctrl+C";
  EXPECT_TRUE(has(withoutControls(r.out), Sprintf("[失败] 下载已中断：已保留 %.2f MiB / 32.00 MiB，再次运行相同命令即可续传",
                                                  static_cast<double>(kept * 4 * kMiB) / kMiB)))
      << withoutControls(r.out);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(out + ".part")), size);
}

}  // namespace
}  // namespace velquist
