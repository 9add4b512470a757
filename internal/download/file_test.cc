// The download's file operations, on whichever platform the build is for:
// positioned writes from several threads, lengths, replacing renames, and
// UTF-8 names.
#include "internal/download/file.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir.h"
#include "internal/download/download.h"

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

// A scan hands over exactly the bytes asked for, in order and with their
// offsets, from any offset (the mapping is page-aligned, the range need not
// be) and across its pieces; a range the file does not hold, or a file cut
// while it is scanned, fails the scan instead of the process.
TEST_F(FileTest, ScanPassesTheRangeAndFailsWhereTheFileEnds) {
  const std::string path = Path("scan.bin");
  std::string data(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_FALSE(writeWholeFile(path, data, 0644));
  auto [f, err] = openReadWrite(path, false, 0644);
  ASSERT_FALSE(err) << err.message();

  struct range {
    int64_t offset, length;
  };
  for (range r : {range{0, static_cast<int64_t>(data.size())}, range{4097, 4 * 1024 * 1024 + 3}, range{77, 0},
                  range{static_cast<int64_t>(data.size()) - 5, 5}}) {
    std::string got;
    int64_t next = r.offset;
    Error e = scanAt(f, r.offset, r.length, [&](int64_t off, const char* p, size_t n) {
      EXPECT_EQ(off, next);
      next = off + static_cast<int64_t>(n);
      got.append(p, n);
    });
    ASSERT_FALSE(e) << r.offset << "+" << r.length << ": " << e.message();
    EXPECT_TRUE(got == data.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length)))
        << r.offset << "+" << r.length;
  }

  int calls = 0;
  auto count = [&calls](int64_t, const char*, size_t) { ++calls; };
  EXPECT_TRUE(scanAt(f, static_cast<int64_t>(data.size()) - 5, 6, count));
  EXPECT_TRUE(scanAt(f, static_cast<int64_t>(data.size()) + 1, 1, count));
  EXPECT_EQ(calls, 0);

  // Cut to 1 MiB while its first piece is being read: the rest of the
  // range is gone.
  std::string seen;
  Error cut = scanAt(f, 0, static_cast<int64_t>(data.size()), [&](int64_t, const char* p, size_t n) {
    if (seen.empty()) {
      EXPECT_FALSE(setLength(f, 1 << 20));
    }
    seen.append(p, n);
  });
  EXPECT_TRUE(cut);
  ASSERT_GE(seen.size(), size_t{1} << 20);
  EXPECT_TRUE(seen.substr(0, 1 << 20) == data.substr(0, 1 << 20));
  EXPECT_FALSE(closeFile(&f));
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

// One download per output: the second lock fails at once and says why, the
// lock file goes with the lock, and the output is free again after.
TEST_F(FileTest, OutputLockIsExclusiveAndLeavesNoFile) {
  const std::string out = Path("文件.bin");
  const std::string lock_file = out + ".lock";
  auto [first, err] = LockOutput(out);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(first);
  EXPECT_TRUE(pathExists(lock_file));
  auto [second, busy] = LockOutput(out);
  EXPECT_FALSE(second);
  EXPECT_EQ(busy.message(), "另一个下载正在写入此输出文件：" + out);

  // Moving the lock keeps it held; the moved-from object releases nothing.
  OutputLock moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(pathExists(lock_file));
  EXPECT_TRUE(LockOutput(out).second);
  {
    OutputLock gone = std::move(moved);
  }
  EXPECT_FALSE(pathExists(lock_file));

  auto [third, again] = LockOutput(out);
  EXPECT_TRUE(again.ok()) << again.message();
  third.reset();
  EXPECT_FALSE(pathExists(lock_file));

  // The low-level form tells "held by another" from other failures.
  bool is_busy = true;
  auto [h, missing] = lockFile(Path("missing/x.lock"), &is_busy);
  EXPECT_TRUE(missing);
  EXPECT_FALSE(is_busy);
  EXPECT_FALSE(h.open());
}

// Threads take and give back one output's lock as fast as they can: never
// two hold it at once, though each release removes the file that the next
// one may already have opened.
TEST_F(FileTest, OutputLockHeldByOneAtATimeUnderContention) {
  const std::string out = Path("contended.bin");
  constexpr int kThreads = 4;
#ifdef _WIN32
  constexpr int kRounds = 300;
#else
  constexpr int kRounds = 3000;
#endif
  std::atomic<int> holders{0}, most{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto [lock, err] = LockOutput(out);
        if (!lock) {
          if (err.message().rfind("另一个下载正在写入此输出文件：", 0) != 0) errors[t] = err.message();
          continue;
        }
        int now = holders.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken.fetch_add(1);
        std::this_thread::yield();
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(pathExists(out + ".lock"));
}

// A link planted at a side file's name is replaced, and what it leads to
// keeps its content. createFresh always starts empty; openOwn keeps a file
// that is only ours.
TEST_F(FileTest, SideFilesReplaceLinksInsteadOfWritingThrough) {
  const std::string victim = Path("victim.txt");
  struct Case {
    const char* what;
    bool symbolic;  // else a hard link
    bool fresh;     // createFresh, else openOwn
  };
  const Case cases[] = {
      {"symbolic link, createFresh", true, true},
      {"symbolic link, openOwn", true, false},
      {"hard link, createFresh", false, true},
      {"hard link, openOwn", false, false},
  };
  int symlinks_made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(writeWholeFile(victim, "precious", 0644));
    const std::string side = Path("out.bin.part");
    std::error_code ec;
    std::filesystem::remove(fsPath(side), ec);
    if (c.symbolic) {
      std::filesystem::create_symlink(fsPath(victim), fsPath(side), ec);
      // Some Windows accounts (and some wine set-ups) may not make them.
      if (ec) continue;
      ++symlinks_made;
    } else {
      std::filesystem::create_hard_link(fsPath(victim), fsPath(side), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    auto [f, err] = c.fresh ? createFresh(side, 0644) : openOwn(side, 0644);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fileLength(f).first, 0);
    ASSERT_FALSE(writeAt(f, "ours", 4, 0));
    ASSERT_FALSE(closeFile(&f));
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_EQ(ReadAll(side), "ours");
    EXPECT_EQ(regularFileSize(side), 4);
    EXPECT_FALSE(std::filesystem::is_symlink(fsPath(side)));
  }
  std::printf("symbolic link cases run: %d of 2\n", symlinks_made);
#ifndef _WIN32
  EXPECT_EQ(symlinks_made, 2);
#endif

  // A link, even to a regular file, is no regular file itself.
  std::error_code ec;
  std::filesystem::create_symlink(fsPath(victim), fsPath(Path("link")), ec);
  if (!ec) {
    EXPECT_EQ(regularFileSize(Path("link")), -1);
  }

  // Our own file keeps its bytes with openOwn and loses them with createFresh.
  const std::string own = Path("own.part");
  ASSERT_FALSE(writeWholeFile(own, "resume me", 0644));
  auto [g, gerr] = openOwn(own, 0644);
  ASSERT_FALSE(gerr) << gerr.message();
  EXPECT_EQ(fileLength(g).first, 9);
  ASSERT_FALSE(closeFile(&g));
  auto [h, herr] = createFresh(own, 0644);
  ASSERT_FALSE(herr) << herr.message();
  EXPECT_EQ(fileLength(h).first, 0);
  ASSERT_FALSE(closeFile(&h));

  // A directory in the way is an error, and stays.
  std::filesystem::create_directory(fsPath(Path("dir.part")));
  EXPECT_TRUE(createFresh(Path("dir.part"), 0644).second);
  EXPECT_TRUE(openOwn(Path("dir.part"), 0644).second);
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(Path("dir.part"))));
  EXPECT_TRUE(writeFreshFile(Path("dir.part"), "x", 0644));
  ASSERT_FALSE(writeFreshFile(own, "new", 0644));
  EXPECT_EQ(ReadAll(own), "new");
}

TEST_F(FileTest, FreeSpaceAndStoredBytes) {
  auto [free, err] = freeSpace(dir_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(free, 0);
  EXPECT_TRUE(freeSpace(Path("missing")).second);

  const std::string f = Path("data.bin");
  ASSERT_FALSE(writeWholeFile(f, std::string(1 << 20, 'x'), 0644));
  EXPECT_GE(storedBytes(f), 1 << 20);
  EXPECT_EQ(storedBytes(Path("missing")), 0);
  std::filesystem::create_directory(fsPath(Path("sub")));
  EXPECT_EQ(storedBytes(Path("sub")), 0);
}

// Where the file system allocates without writing, the whole length is
// allocated and the bytes already there stay; elsewhere nothing changes.
TEST_F(FileTest, PreallocateKeepsTheBytesAndAllocatesWhereItIsCheap) {
  const std::string path = Path("pre.bin");
  auto [f, err] = openReadWrite(path, true, 0644);
  ASSERT_FALSE(err) << err.message();
  const int64_t size = 8 << 20;
  ASSERT_FALSE(setLength(f, size));
  ASSERT_FALSE(writeAt(f, "kept", 4, 4 << 20));
  preallocate(f, size);
  char back[4];
  ASSERT_FALSE(readAt(f, back, 4, 4 << 20));
  EXPECT_EQ(std::string(back, 4), "kept");
  EXPECT_EQ(fileLength(f).first, size);
  ASSERT_FALSE(closeFile(&f));
#ifdef __linux__
  struct statfs fs;
  ASSERT_EQ(::statfs(dir_.c_str(), &fs), 0);
  if (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC) {
    EXPECT_GE(storedBytes(path), size);
  } else {
    EXPECT_LT(storedBytes(path), size);
  }
#endif
}

TEST(NameStartTest, LastComponent) {
  struct Case {
    const char* path;
    size_t want;
  };
  const Case cases[] = {
      {"out.bin", 0}, {"d/out.bin", 2}, {"/out.bin", 1}, {"a/b/", 4}, {"", 0},
#ifdef _WIN32
      {"d\\out.bin", 2}, {"C:out.bin", 2}, {"C:\\d/e\\o", 7},
#else
      {"d\\out.bin", 0},  // a backslash is part of a POSIX name
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(nameStart(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace velquist::download
