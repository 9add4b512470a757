// The resume state file's POSIX mode, and file kinds that only POSIX has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/temp_dir.h"
#include "internal/download/download_internal.h"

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

}  // namespace
}  // namespace velquist::download
