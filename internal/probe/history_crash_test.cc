// Crash safety of the history file: a process that saves a large history
// over and over is killed with SIGKILL at random moments, and the file must
// always hold one whole document, the one before a save or the one after it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "internal/base/scoped_env.h"
#include "internal/probe/history.h"
#include "tools/edgefarm/child_process.h"

#ifndef VELQUIST_HISTORY_SAVER
#error "VELQUIST_HISTORY_SAVER must name the history_saver executable"
#endif

namespace velquist::probe {
namespace {

using namespace std::chrono;

// About 3 MB of history: writing it takes long enough to be caught in the
// act, and the instrumented saver of the sanitizer build still saves it in
// seconds.
constexpr int kOtherHosts = 20000;
constexpr int kKills = 8;

// The file's text for `f`, as a save writes it.
std::string FileText(const historyFile& f) {
  auto [text, err] = encodeHistory(f);
  EXPECT_TRUE(err.ok()) << err.message();
  return text + "\n";
}

class HistoryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(edgefarm::MakeTempDir("velquist-history-crash-", &dir_));
    path_ = dir_ + "/history.json";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the saver in `mode` on the history file.
  edgefarm::Child Start(const char* mode) {
    edgefarm::Child child;
    Error err = edgefarm::SpawnChild({VELQUIST_HISTORY_SAVER, path_, mode}, dir_ + "/saver.log",
                                     /*pipe_stdin=*/false, /*pipe_stdout=*/true, &child);
    EXPECT_FALSE(err) << err.message();
    return child;
  }

  std::string dir_, path_;
};

TEST_F(HistoryCrashTest, KilledMidSaveLeavesTheOldOrTheNewFile) {
  // The saver's clock and zone are fixed, so its texts are known here.
  ScopedEnv tz("TZ", "UTC0");
  tzset();
  const historyTime saved_at = localHistoryTime(WallClock::time_point(seconds(1796000000)));

  historyFile f;
  for (int i = 0; i < kOtherHosts; i++) {
    char host[32];
    std::snprintf(host, sizeof host, "h%05d.example", i);
    f[host] = {historyEntry{"192.0.2." + std::to_string(i % 250 + 1), 1000.0 + i, saved_at}};
  }
  const std::string before = FileText(f);
  f["a.example"] = {historyEntry{"10.0.0.1", 1048576, saved_at}};
  const std::string after_one = FileText(f);
  f["a.example"] = {historyEntry{"10.0.0.2", 1048576, saved_at}};
  const std::string after_two = FileText(f);
  ASSERT_EQ(after_one.size(), after_two.size());
  {
    std::ofstream out(path_, std::ios::binary);
    out << before;
  }

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> cycles(0, 3);
  for (int k = 0; k < kKills; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    edgefarm::Child child = Start("loop");
    ASSERT_GT(child.pid, 0);
    // Time one whole save (read, decode, encode, write) once the loop is in
    // its stride; then the kill comes at a random moment within the next
    // three saves, or at once when the file is seen in any state between two
    // whole documents.
    std::string line;
    Error err = edgefarm::ReadLine(child.stdout_fd, seconds(120), &line);
    EXPECT_FALSE(err) << err.message() << "; " << edgefarm::ReadWholeFile(dir_ + "/saver.log");
    const auto first = steady_clock::now();
    err = edgefarm::ReadLine(child.stdout_fd, seconds(120), &line);
    EXPECT_FALSE(err) << err.message() << "; " << edgefarm::ReadWholeFile(dir_ + "/saver.log");
    const auto cycle = steady_clock::now() - first;
    const auto kill_at = steady_clock::now() + duration_cast<nanoseconds>(cycle * cycles(rng));
    bool between = false;
    while (steady_clock::now() < kill_at && !between) {
      struct stat st;
      between = stat(path_.c_str(), &st) != 0 ||
                (static_cast<size_t>(st.st_size) != before.size() &&
                 static_cast<size_t>(st.st_size) != after_one.size());
      if (!between) std::this_thread::sleep_for(microseconds(200));
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ::close(child.stdout_fd);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saver stopped on its own";

    std::string text = edgefarm::ReadWholeFile(path_);
    EXPECT_TRUE(text == before || text == after_one || text == after_two)
        << "a file of " << text.size() << " bytes that is neither whole document"
        << (between ? " (seen between documents before the kill)" : "");
    if (HasFailure()) return;
  }

  // Started again, the program finds every host and saves normally.
  edgefarm::Child child = Start("once");
  ASSERT_GT(child.pid, 0);
  int status = -1;
  auto deadline = steady_clock::now() + seconds(120);
  bool running;
  while ((running = edgefarm::ChildRunning(child.pid, &status)) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (running) status = edgefarm::StopChild(child.pid, milliseconds(0));
  ::close(child.stdout_fd);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << edgefarm::ReadWholeFile(dir_ + "/saver.log");
  EXPECT_TRUE(edgefarm::ReadWholeFile(path_) == after_one);
}

}  // namespace
}  // namespace velquist::probe
