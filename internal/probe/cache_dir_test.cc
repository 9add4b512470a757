// The cache directory's file operations, on whichever platform the build is
// for: nested directories, whole-file replacement and bounded reads, with
// UTF-8 names.
#include "internal/probe/cache_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/base/scoped_env.h"
#include "internal/base/temp_dir.h"
#include "internal/probe/history.h"

namespace velquist::probe {
namespace {

namespace fs = std::filesystem;

fs::path fsPath(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

class CacheDirTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("velquist-cache-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fsPath(dir_), ec);
  }
  std::string dir_;
};

// The variable of each platform names the cache: XDG_CACHE_HOME on Linux,
// LocalAppData on Windows; the history lives in its "velquist" directory.
TEST_F(CacheDirTest, HistoryGoesUnderTheUsersCacheDirectory) {
  ScopedEnv xdg("XDG_CACHE_HOME", dir_);
  ScopedEnv local_app_data("LocalAppData", dir_);
  EXPECT_EQ(userCacheDir(), dir_);
  EXPECT_EQ(historyPath(), joinPath(joinPath(dir_, "velquist"), "history.json"));
  EXPECT_EQ(parentDir(historyPath()), joinPath(dir_, "velquist"));
}

TEST_F(CacheDirTest, NestedDirectoriesWithUtf8Names) {
  const std::string deep = joinPath(joinPath(joinPath(dir_, "缓存"), "b"), "c");
  ASSERT_FALSE(makeDirs(deep)) << makeDirs(deep).message();
  EXPECT_TRUE(fs::is_directory(fsPath(deep)));
  EXPECT_FALSE(makeDirs(deep));  // already there

  // A file where a directory should be.
  const std::string file = joinPath(dir_, "file");
  ASSERT_FALSE(replaceOwnerFile(file, "x"));
  EXPECT_TRUE(makeDirs(file));
  EXPECT_TRUE(makeDirs(joinPath(file, "below")));
}

TEST_F(CacheDirTest, ReplaceThenReadWithinTheLimit) {
  const std::string path = joinPath(joinPath(dir_, "历史"), "history.json");
  ASSERT_FALSE(makeDirs(parentDir(path)));
  ASSERT_FALSE(replaceOwnerFile(path, "first"));
  ASSERT_FALSE(replaceOwnerFile(path, "the second text"));
  std::string got;
  ASSERT_TRUE(readRegularFile(path, 15, &got));
  EXPECT_EQ(got, "the second text");
  EXPECT_FALSE(readRegularFile(path, 14, &got));  // one byte over the limit
  // Nothing but the file itself is left in its directory.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(fsPath(parentDir(path)))) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "history.json");
  }
  EXPECT_EQ(entries, 1);

  EXPECT_FALSE(readRegularFile(joinPath(dir_, "missing.json"), 100, &got));
  EXPECT_FALSE(readRegularFile(parentDir(path), 100, &got));  // a directory
  // A directory in the file's place is not replaced, and the error names the file.
  Error err = replaceOwnerFile(parentDir(path), "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(parentDir(path)), std::string::npos) << err.message();
}

}  // namespace
}  // namespace velquist::probe
