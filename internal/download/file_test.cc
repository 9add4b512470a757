// The download's file operations, on whichever platform the build is for:
// positioned writes from several threads, lengths, replacing renames, and
// UTF-8 names.
#include "internal/download/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir.h"

namespace velquist::download {
namespace {

// The file system's path for UTF-8 text, on every platform.
std::filesystem::path fsPath(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("velquist-file-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(fsPath(dir_), ec);
  }
  // A path in the test's directory; `name` is UTF-8.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string ReadAll(const std::string& path) {
    auto [text, err] = readSmallFile(path, 1 << 24);
    EXPECT_FALSE(err) << err.message();
    return text;
  }

  std::string dir_;
};

// Four threads write interleaved blocks through one handle into a file whose
// length was set first; one block is left out and reads back as zeros.
TEST_F(FileTest, PositionedWritesFromSeveralThreads) {
  const std::string path = Path("part.bin");
  auto [f, err] = openReadWrite(path, true, 0644);
  ASSERT_FALSE(err) << err.message();
  constexpr int kBlocks = 64, kThreads = 4;
  constexpr size_t kBlock = 4096 + 7;  // not a multiple of any sector
  ASSERT_FALSE(setLength(f, kBlocks * kBlock));
  const int skipped = 37;
  std::vector<std::thread> threads;
  std::vector<Error> errs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Backwards, so no thread writes in file order.
      for (int b = kBlocks - 1 - t; b >= 0; b -= kThreads) {
        if (b == skipped) continue;
        std::string block(kBlock, static_cast<char>('a' + b % 26));
        if (Error e = writeAt(f, block.data(), block.size(), static_cast<int64_t>(b) * kBlock)) errs[t] = e;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.message();
  EXPECT_FALSE(syncFile(f));
  auto [len, lerr] = fileLength(f);
  EXPECT_FALSE(lerr);
  EXPECT_EQ(len, static_cast<int64_t>(kBlocks * kBlock));
  ASSERT_FALSE(closeFile(&f));
  EXPECT_FALSE(f.open());
  EXPECT_FALSE(closeFile(&f));  // a closed handle closes again without error

  std::string got = ReadAll(path);
  ASSERT_EQ(got.size(), kBlocks * kBlock);
  for (int b = 0; b < kBlocks; ++b) {
    char want = b == skipped ? '\0' : static_cast<char>('a' + b % 26);
    EXPECT_EQ(got.substr(b * kBlock, kBlock), std::string(kBlock, want)) << "block " << b;
  }
}

TEST_F(FileTest, LengthsAndTruncation) {
  const std::string path = Path("f.bin");
  auto [f, err] = openReadWrite(path, false, 0644);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(writeAt(f, "hello world", 11, 0));
  ASSERT_FALSE(setLength(f, 5));  // cut
  ASSERT_FALSE(closeFile(&f));
  EXPECT_EQ(ReadAll(path), "hello");
  EXPECT_EQ(regularFileSize(path), 5);

  // Opened again without truncation the bytes stay; with it they go.
  auto [g, gerr] = openReadWrite(path, false, 0644);
  ASSERT_FALSE(gerr);
  EXPECT_EQ(fileLength(g).first, 5);
  ASSERT_FALSE(closeFile(&g));
  auto [h, herr] = openReadWrite(path, true, 0644);
  ASSERT_FALSE(herr);
  EXPECT_EQ(fileLength(h).first, 0);
  ASSERT_FALSE(closeFile(&h));

  // Reading from the start, in pieces.
  ASSERT_FALSE(writeWholeFile(path, "abcdef", 0644));
  auto [r, rerr] = openRead(path);
  ASSERT_FALSE(rerr) << rerr.message();
  char buf[4];
  std::string read;
  for (;;) {
    auto [n, e] = readSome(r, buf, sizeof buf);
    ASSERT_FALSE(e);
    if (n == 0) break;
    read.append(buf, n);
  }
  EXPECT_EQ(read, "abcdef");
  // Positioned reads: exactly the bytes asked for, or an error at the end.
  char two[2];
  ASSERT_FALSE(readAt(r, two, 2, 3));
  EXPECT_EQ(std::string(two, 2), "de");
  EXPECT_TRUE(readAt(r, two, 2, 5));
  EXPECT_TRUE(readAt(r, two, 1, 6));
  EXPECT_FALSE(closeFile(&r));
}

// The final step of every download: the partial file replaces whatever has
// the output name, in one step, and the Chinese names survive as they are.
TEST_F(FileTest, RenameReplacesAndUtf8NamesWork) {
  const std::string part = Path("文件 ü.bin.part");
  const std::string out = Path("文件 ü.bin");
  ASSERT_FALSE(writeWholeFile(out, "old", 0644));
  ASSERT_FALSE(writeWholeFile(part, "new data", 0644));
  EXPECT_TRUE(pathExists(part));
  ASSERT_FALSE(renameReplace(part, out));
  EXPECT_FALSE(pathExists(part));
  EXPECT_EQ(ReadAll(out), "new data");
  EXPECT_EQ(regularFileSize(out), 8);
  // The name on disk is the UTF-8 text, not a re-encoding of it.
  EXPECT_TRUE(std::filesystem::exists(fsPath(out)));

  ASSERT_FALSE(removeFile(out));
  EXPECT_FALSE(pathExists(out));
  Error missing = removeFile(out);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("remove " + out + ": "), std::string::npos) << missing.message();
  Error norename = renameReplace(part, out);
  ASSERT_TRUE(norename);
  EXPECT_EQ(norename.message().rfind("rename " + part + " " + out + ": ", 0), 0u) << norename.message();
}

TEST_F(FileTest, WhatIsNotARegularFile) {
  const std::string sub = Path("sub");
  std::filesystem::create_directory(fsPath(sub));
  EXPECT_TRUE(pathExists(sub));
  EXPECT_EQ(regularFileSize(sub), -1);
  EXPECT_EQ(regularFileSize(Path("missing")), -1);
  EXPECT_FALSE(pathExists(Path("missing")));
  EXPECT_TRUE(readSmallFile(sub, 100).second);
  auto [text, err] = readSmallFile(Path("missing"), 100);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open " + Path("missing") + ": ", 0), 0u) << err.message();
  EXPECT_TRUE(openReadWrite(Path("missing/x"), false, 0644).second);

  // At most `max` bytes: one more is refused.
  ASSERT_FALSE(writeWholeFile(Path("small"), std::string(100, 'x'), 0644));
  EXPECT_EQ(readSmallFile(Path("small"), 100).first, std::string(100, 'x'));
  EXPECT_TRUE(readSmallFile(Path("small"), 99).second);
}

}  // namespace
}  // namespace velquist::download
