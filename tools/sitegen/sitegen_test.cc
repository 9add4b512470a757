// Runs velquist-sitegen as a site operator would.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/probe/testfiles.h"
#include "tools/edgefarm/child_process.h"

namespace velquist {
namespace {

// An exit code of -1 means the program did not start or did not exit normally, for example because
// a signal ended it.
struct SitegenRun {
  int exit_code = -1;
  std::string out, err;
};

// Stdout comes through a pipe and is read to its end before waitpid; waiting first could hang once
// the child fills the pipe. Stderr goes to a file, so there is no second pipe to drain.
SitegenRun Sitegen(const std::vector<std::string>& args, const std::string& work) {
  std::vector<std::string> argv = {VELQUIST_SITEGEN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  edgefarm::Child child;
  SitegenRun run;
  std::string err_path = work + "/stderr.txt";
  // A test may run the program twice in one directory; the first run's messages must not pass for
  // the second's.
  std::filesystem::remove(err_path);
  if (edgefarm::SpawnChild(argv, err_path, false, true, &child)) return run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child.stdout_fd, buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  ::close(child.stdout_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = edgefarm::ReadWholeFile(err_path);
  return run;
}

class SitegenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(edgefarm::MakeTempDir("velquist-sitegen-", &dir_)); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SitegenTest, WritesFilesAndPrintsChecksumLines) {
  SitegenRun r = Sitegen({dir_ + "/site"}, dir_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string digest, path;
  int count = 0;
  // Reading stops at white space, so the temporary directory's path must contain none.
  for (const auto& f : probe::DeploymentFiles()) {
    ASSERT_TRUE(lines >> digest >> path);
    EXPECT_EQ(digest, f.sha256);
    EXPECT_EQ(path, dir_ + "/site" + f.path);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), f.size);
    count++;
  }
  // The full test file and its eight segments.
  EXPECT_EQ(count, 9);
  EXPECT_FALSE(lines >> digest) << "nothing more";
}

TEST_F(SitegenTest, FailsClearlyWithoutADirectoryOrWhenItCannotWrite) {
  SitegenRun none = Sitegen({}, dir_);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("usage: velquist-sitegen DIR"), std::string::npos) << none.err;

  // A regular file stands where the directory should be, so nothing can be created beneath it,
  // even by root, whom permission bits would not stop.
  std::ofstream(dir_ + "/file") << "x";
  SitegenRun bad = Sitegen({dir_ + "/file"}, dir_);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("velquist-sitegen: "), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty());
}

}  // namespace
}  // namespace velquist
