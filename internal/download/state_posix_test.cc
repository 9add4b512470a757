// The resume state file's POSIX mode, file kinds that only POSIX has, and
// lock files that can be removed while held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/temp_dir.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {
namespace {

TEST(StateFilePosixTest, ReadableModeAndNoFifo) {
  std::string tmp = MakeTempDir("velquist-state-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  std::string path = (dir / "out.bin.state.json").string();
  ASSERT_TRUE(saveState(path, resumeState{"u", "\"1\"", 9, 4, {true, false, false}}).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0644, 0644u);

  // A FIFO is not read as a state (nor does it block).
  std::string fifo = (dir / "fifo.state.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(loadState(fifo).second);
  std::filesystem::remove_all(dir);
}

// Someone removes a held lock file: the name is free for a new lock, and the
// first holder, letting go, leaves the new holder's file alone.
TEST(OutputLockPosixTest, RemovedLockFileAndOddFileKinds) {
  std::string tmp = MakeTempDir("velquist-lock-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  const std::string out = (dir / "out.bin").string();
  auto [first, err1] = LockOutput(out);
  ASSERT_TRUE(err1.ok()) << err1.message();
  ASSERT_EQ(::unlink((out + ".lock").c_str()), 0);
  auto [second, err2] = LockOutput(out);
  ASSERT_TRUE(err2.ok()) << err2.message();
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(out + ".lock"));
  EXPECT_TRUE(LockOutput(out).second);  // still held by the second
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(out + ".lock"));

  // A FIFO at the lock's name is refused at once (and stays).
  const std::string fifo_out = (dir / "fifo.bin").string();
  ASSERT_EQ(::mkfifo((fifo_out + ".lock").c_str(), 0600), 0);
  bool busy = true;
  auto [h, ferr] = lockFile(fifo_out + ".lock", &busy);
  EXPECT_EQ(ferr.message(), "lock " + fifo_out + ".lock: not a regular file");
  EXPECT_FALSE(busy);
  EXPECT_FALSE(h.open());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velquist::download
