// The driver's pure pieces and the checks Run makes before sending anything.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/format.h"
#include "internal/download/download_internal.h"

namespace velquist::download {
namespace {

TEST(OutputNameTest, LastDecodedSegmentOrFallback) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/files/a%20b.zip", "a b.zip"},
      {"https://h/files/a%20b.zip?x=1&y=%2F", "a b.zip"},
      {"https://h/dir/", "dir"},
      {"https://h/dir///", "dir"},
      {"https://h/100%25.zip", "100%.zip"},
      {"https://h/a%2Fb.bin", "b.bin"},
      {"https://h/", "download.bin"},
      {"https://h", "download.bin"},
      {"https://h/x/..", "download.bin"},
      {"https://h/.", "download.bin"},
      {"https://h/a%5Cb", "download.bin"},
      {"https://h/%zz", "download.bin"},
      {"http://[::1/x", "download.bin"},
      {"/only/path.iso", "path.iso"},
      {"https://h/文件.txt", "文件.txt"},
      // Names Windows would not store as they are, on every platform alike.
      {"https://h/a%3Ab.txt", "download.bin"},  // an alternate data stream of "a"
      {"https://h/a%3Cb%3E", "download.bin"},
      {"https://h/a%22b", "download.bin"},
      {"https://h/a%7Cb", "download.bin"},
      {"https://h/a%3Fb", "download.bin"},
      {"https://h/a%2Ab", "download.bin"},
      {"https://h/a%01b", "download.bin"},
      {"https://h/a%1Fb", "download.bin"},
      {"https://h/name.", "download.bin"},
      {"https://h/name%20", "download.bin"},
      {"https://h/dir./", "download.bin"},
      {"https://h/CON", "download.bin"},
      {"https://h/con.txt", "download.bin"},
      {"https://h/Nul.tar.gz", "download.bin"},
      {"https://h/aux%20%20.log", "download.bin"},
      {"https://h/PRN", "download.bin"},
      {"https://h/COM1", "download.bin"},
      {"https://h/com0.bin", "download.bin"},
      {"https://h/LPT9", "download.bin"},
      {"https://h/lpt%C2%B9.txt", "download.bin"},
      {"https://h/COM%C2%B3", "download.bin"},
      {"https://h/CONOUT$", "download.bin"},
      {"https://h/conin$.x", "download.bin"},
      // Invisible format characters: bidi overrides and isolates, zero-width ones.
      {"https://h/invoice%E2%80%AEtxt.exe", "download.bin"},
      {"https://h/a%E2%80%8Fb.txt", "download.bin"},
      {"https://h/a%E2%81%A6b%E2%81%A9.txt", "download.bin"},
      {"https://h/%EF%BB%BFa.txt", "download.bin"},
      {"https://h/a%C2%ADb", "download.bin"},
      // Near misses are ordinary names.
      {"https://h/%E4%B8%8B%E8%BD%BD.zip", "下载.zip"},
      {"https://h/CONSOLE.txt", "CONSOLE.txt"},
      {"https://h/COM10", "COM10"},
      {"https://h/LPT", "LPT"},
      {"https://h/nul-x.txt", "nul-x.txt"},
      {"https://h/x.con", "x.con"},
      {"https://h/.hidden", ".hidden"},
      {"https://h/a%20b", "a b"},
      {"https://h/a.b.c", "a.b.c"},
  };
  for (const Case& c : cases) EXPECT_EQ(outputName(c.url), c.want) << c.url;
}

// Zero workers means the size decides: 2 below 32 MiB, 4 from there, 8 from 256 MiB. A number
// given by the caller is kept whatever the size, up to kMaxWorkers, so 12 becomes 8 and 1 stays 1
// even for 1 GiB.
TEST(PlanTest, WorkerAndChunkThresholds) {
  struct Case {
    int workers;
    int64_t size;
    int want_workers;
    int64_t want_chunk;
  };
  // The two scales treat their limits differently. A worker step starts at its limit (exactly 32
  // MiB already gets 4), while a chunk step starts one byte past it: 64 MiB still uses 4 MiB
  // chunks and 64 MiB + 1 uses 8 MiB. The rows sit on both sides of these edges.
  const Case cases[] = {
      {0, 1, 2, 4 * kMiB},
      {0, 32 * kMiB - 1, 2, 4 * kMiB},
      {0, 32 * kMiB, 4, 4 * kMiB},
      {0, 64 * kMiB, 4, 4 * kMiB},
      {0, 64 * kMiB + 1, 4, 8 * kMiB},
      {0, 256 * kMiB - 1, 4, 8 * kMiB},
      {0, 256 * kMiB, 8, 8 * kMiB},
      {0, 512 * kMiB, 8, 8 * kMiB},
      {0, 512 * kMiB + 1, 8, 16 * kMiB},
      {1, 1024 * kMiB, 1, 16 * kMiB},
      {8, 1, 8, 4 * kMiB},
      {12, 1, 8, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.size << " bytes");
    EXPECT_EQ(effectiveWorkers(c.workers, c.size), c.want_workers);
    EXPECT_EQ(selectChunkSize(c.size), c.want_chunk);
  }
  EXPECT_EQ(formatSize(4 * kMiB), "4 MiB");
  EXPECT_EQ(formatSize(16 * kMiB), "16 MiB");
}

// What a sample's answer says of the file, and the first range a download
// of it asks for, which the first sample asks for ahead.
TEST(FirstRangeTest, WhatTheDownloadAsksForFirst) {
  const int64_t M = kMiB;
  const std::string none = (std::filesystem::temp_directory_path() / "velquist-first-range-none.bin").string();
  auto info = [](int64_t size, bool ranges) {
    FileInfo f;
    f.Size = size;
    f.Ranges = ranges;
    return f;
  };
  using range = std::optional<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(FirstRange(info(2 * M, true), M, 0, none), (range{{M, 2 * M}})) << "one connection asks for the rest";
  EXPECT_EQ(FirstRange(info(2 * M, false), M, 0, none), range()) << "no ranges: the file again from its start";
  EXPECT_EQ(FirstRange(info(M, true), M, 0, none), range()) << "the sample holds it all";
  EXPECT_EQ(FirstRange(info(40 * M, true), M, 4, none), (range{{M, 4 * M}})) << "the first chunk after the sample";
  // 16 MiB for 8 workers: ranges halved towards four each, none below half
  // a MiB: the first chunk's 3 MiB in four.
  EXPECT_EQ(FirstRange(info(16 * M, true), M, 8, none), (range{{M, M + 3 * M / 4}}));
  // An earlier run's state decides what is left: nothing is asked ahead.
  const std::string out = (std::filesystem::temp_directory_path() / "velquist-first-range.bin").string();
  std::ofstream(sideFiles(out).state) << "{}";
  EXPECT_EQ(FirstRange(info(40 * M, true), M, 4, out), range());
  std::filesystem::remove(sideFiles(out).state);

  // The metadata from a sample's answer.
  probe::HeaderMap h{{"Content-Range", {"bytes 65536-1048575/40000000"}}, {"Etag", {"\"v1\""}}};
  std::optional<FileInfo> f = FileInfoFromAnswer("192.0.2.1", 206, h);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size, 40000000);
  EXPECT_TRUE(f->Ranges);
  EXPECT_EQ(f->ETag, "\"v1\"");
  EXPECT_EQ(f->IP, "192.0.2.1");
  EXPECT_FALSE(FileInfoFromAnswer("192.0.2.1", 206, {{"Content-Range", {"bytes 0-9/5"}}}));
  EXPECT_EQ(FileInfoFromAnswer("192.0.2.1", 200, {{"Content-Length", {"123"}}})->Size, 123);
  EXPECT_FALSE(FileInfoFromAnswer("192.0.2.1", 200, {}));
  EXPECT_EQ(FileInfoFromAnswer("192.0.2.1", 416, {{"Content-Range", {"bytes */0"}}})->Size, 0);
  EXPECT_FALSE(FileInfoFromAnswer("192.0.2.1", 206, {{"Content-Range", {"bytes 0-9/10"}}, {"Content-Encoding", {"gzip"}}}));
}

TEST(ContentRangeTest, Total) {
  struct Case {
    const char* value;
    // Zero is free to mean this because an accepted total is always positive; even "bytes 0-0/0"
    // is refused.
    int64_t want;  // 0: an error
  };
  // The unit matches in either case and leading zeros are harmless ("0012" is 12). INT64_MAX
  // passes and one more is refused, so the parser has to notice overflow instead of wrapping.
  // "bytes 0-5/5" fails because the last byte of a 5-byte file is number 4.
  const Case cases[] = {
      {"bytes 0-0/1234", 1234},
      {"Bytes 0-0/1", 1},
      {"bytes 0-0/0012", 12},
      {"bytes 5-9/10", 10},
      {"bytes 0-0/9223372036854775807", 9223372036854775807},
      // The total: digits only, within int64.
      {"bytes 0-0/+7", 0},
      {"bytes 0-0/-5", 0},
      {"bytes 0-0/*", 0},
      {"bytes 0-0/0", 0},
      {"bytes 0-0/12 ", 0},
      {"bytes 0-0/ 12", 0},
      {"bytes 0-0/1 2", 0},
      {"bytes 0-0/0x10", 0},
      {"bytes 0-0/9223372036854775808", 0},
      {"bytes 0-0/99999999999999999999", 0},
      {"bytes 0-0/1/2", 0},
      // The range before it must be one that fits the total.
      {"anything/5", 0},
      {"/5", 0},
      {"bytes */5", 0},
      {"bytes */0", 0},
      {"bytes +0-0/5", 0},
      {"bytes 0-+0/5", 0},
      {"bytes 0 -0/5", 0},
      {"bytes  0-0/5", 0},
      {" bytes 0-0/5", 0},
      {"bytes 1-0/5", 0},
      {"bytes 0-5/5", 0},
      {"bytes 0-9223372036854775808/9223372036854775807", 0},
      {"items 0-0/5", 0},
      {"bytes0-0/5", 0},
      {"bytes 0-0,2-3/5", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto [total, err] = contentRangeTotal(c.value);
    if (c.want > 0) {
      EXPECT_TRUE(err.ok()) << c.value << ": " << err.message();
      EXPECT_EQ(total, c.want) << c.value;
    } else {
      // The error shows the value in quoted form. None of the refused rows holds a quote or
      // backslash, so plain quotes around it are enough here; a row with one would need the
      // escaped text.
      EXPECT_EQ(err.message(), std::string("无效 Content-Range：\"") + c.value + "\"") << c.value;
    }
  }
}

TEST(SpeedTest, BytesOverElapsedTime) {
  // A start in the future must give zero, not a negative rate.
  EXPECT_EQ(speed(1000, Clock::now() + std::chrono::hours(1)), 0);
  // 1000 bytes in 2 seconds are 500 a second. Some time passes between this reading of the clock
  // and the one inside speed, which can only lower the rate, so 500 is the upper bound. The lower
  // bound of 400 tolerates a delay of up to half a second.
  double s = speed(1000, Clock::now() - std::chrono::seconds(2));
  EXPECT_GT(s, 400);
  EXPECT_LE(s, 500);
}

// Only a strong ETag goes into If-Range: a date would be judged by each
// server's own rules, and one that finds it weak answers every chunk with
// the whole file.
TEST(IfRangeTest, StrongETagOnly) {
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    const char* what;
    std::string etag, last_modified;
    std::string want;
  };
  // Where the wanted value is empty, the chunk request carries no If-Range at all. A changed file
  // is then caught by versionError, which compares the validators of the answer itself.
  const Case cases[] = {
      {"strong ETag", "\"e\"", lm, "\"e\""},
      {"strong ETag, no date", "\"e\"", "", "\"e\""},
      {"weak ETag", "W/\"e\"", lm, ""},
      {"no ETag, an old Last-Modified", "", lm, ""},
      {"no validator", "", "", ""},
  };
  for (const Case& c : cases) {
    metadata m;
    m.ETag = c.etag;
    m.LastModified = c.last_modified;
    EXPECT_EQ(ifRangeValue(m), c.want) << c.what;
  }
}

TEST(AnswerChecksTest, EncodingAndVersion) {
  struct EncCase {
    probe::HeaderMap headers;
    const char* want;  // empty: accepted
  };
  const EncCase enc[] = {
      {{}, ""},
      {{{"Content-Encoding", {"identity"}}}, ""},
      {{{"Content-Encoding", {" Identity "}}}, ""},
      {{{"Content-Encoding", {""}}}, ""},
      {{{"Content-Encoding", {"gzip"}}}, "服务器返回了编码后的内容（Content-Encoding: \"gzip\"）"},
      {{{"content-encoding", {"br"}}}, "服务器返回了编码后的内容（Content-Encoding: \"br\"）"},
      {{{"Content-Encoding", {"identity, gzip"}}}, "服务器返回了编码后的内容（Content-Encoding: \"identity, gzip\"）"},
      {{{"Content-Encoding", {"identity", "deflate"}}}, "服务器返回了编码后的内容（Content-Encoding: \"identity, deflate\"）"},
      // A value that would clear and recolour a terminal reaches it escaped.
      {{{"Content-Encoding", {"\x1b[2J\x1b[31m FAKE \x08 \u202e"}}},
       "服务器返回了编码后的内容（Content-Encoding: \"\\x1b[2J\\x1b[31m FAKE \\b \\u202e\"）"},
  };
  for (const EncCase& c : enc) EXPECT_EQ(encodingError(c.headers).message(), c.want) << c.want;

  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct VerCase {
    std::string etag, last_modified;
    probe::HeaderMap headers;
    const char* want;
  };
  const VerCase ver[] = {
      {"\"a\"", lm, {{"Etag", {"\"a\""}}, {"Last-Modified", {lm}}}, ""},
      {"", "", {}, ""},
      {"\"a\"", "", {{"Etag", {"\"b\""}}}, "文件已在服务器上改变：ETag 为 \"\\\"b\\\"\"，原为 \"\\\"a\\\"\""},
      {"\"a\"", "", {}, "文件已在服务器上改变：ETag 为 \"\"，原为 \"\\\"a\\\"\""},
      {"", "", {{"Etag", {"\"a\""}}}, "文件已在服务器上改变：ETag 为 \"\\\"a\\\"\"，原为 \"\""},
      {"W/\"a\"", "", {{"Etag", {"\"a\""}}}, "文件已在服务器上改变：ETag 为 \"\\\"a\\\"\"，原为 \"W/\\\"a\\\"\""},
      {"", lm, {{"Last-Modified", {"Tue, 14 Nov 2023 23:13:20 GMT"}}},
       "文件已在服务器上改变：Last-Modified 为 \"Tue, 14 Nov 2023 23:13:20 GMT\"，原为 \"Tue, 14 Nov 2023 22:13:20 GMT\""},
      {"", lm, {}, "文件已在服务器上改变：Last-Modified 为 \"\"，原为 \"Tue, 14 Nov 2023 22:13:20 GMT\""},
  };
  for (const VerCase& c : ver) EXPECT_EQ(versionError(c.etag, c.last_modified, c.headers).message(), c.want) << c.want;
}


// The sizes a reference allows, and the comparison of bytes with its head
// as they pass in pieces, in any order.
TEST(ExpectTest, SizesAndHead) {
  struct SizeCase {
    std::optional<Reference> expect;
    int64_t size;
    std::string want;  // empty: allowed
  };
  // A whole reference fixes the size exactly, so "abc" refuses both 2 and 4. A partial one only
  // sets a lower bound, and 1000 passes. An empty whole reference is not the same as none: it
  // demands an empty file and refuses size 1.
  const SizeCase sizes[] = {
      {std::nullopt, 0, ""},
      {std::nullopt, 5, ""},
      {Reference{"abc", true}, 3, ""},
      {Reference{"abc", true}, 4, "文件大小与抽样内容不符：服务器声明 4 字节，抽样为 3 字节（即完整文件）"},
      {Reference{"abc", true}, 2, "文件大小与抽样内容不符：服务器声明 2 字节，抽样为 3 字节（即完整文件）"},
      {Reference{"", true}, 0, ""},
      {Reference{"", true}, 1, "文件大小与抽样内容不符：服务器声明 1 字节，抽样为 0 字节（即完整文件）"},
      {Reference{"abc", false}, 3, ""},
      {Reference{"abc", false}, 1000, ""},
      {Reference{"abc", false}, 2, "文件大小与抽样内容不符：服务器声明 2 字节，抽样为 3 字节"},
      {Reference{"", false}, 0, ""},
  };
  for (const SizeCase& c : sizes) {
    Options o;
    o.Expect = c.expect;
    SCOPED_TRACE(testing::Message() << (c.expect ? c.expect->head : "none") << " " << c.size);
    EXPECT_EQ(expectedSizeError(o, c.size).message(), c.want);
    // Without a reference the head is empty, and a headMatcher built on an empty head accepts
    // whatever passes.
    EXPECT_EQ(expectedHead(o), c.expect ? c.expect->head : "");
  }

  struct Piece {
    int64_t offset;
    std::string bytes;
  };
  struct HeadCase {
    const char* what;
    std::vector<Piece> pieces;
    bool differs;
  };
  // Only the part of a piece that overlaps the head's five bytes is compared. "hellXXXX" fails at
  // offset 4, where "X" meets "o"; a piece at offset 5 is not compared at all. An unset `differs`
  // therefore proves a match only once the whole head has passed through.
  const HeadCase heads[] = {
      {"in order", {{0, "hel"}, {3, "lo"}, {5, " world"}}, false},
      {"out of order", {{5, "!!"}, {2, "llo"}, {0, "he"}}, false},
      {"a piece across the head's end", {{0, "hellXXXX"}}, true},
      {"the last byte of the head", {{4, "p and more"}}, true},
      {"beyond the head only", {{5, "anything"}}, false},
      {"the first byte", {{0, "j"}}, true},
      {"an empty piece", {{0, ""}}, false},
  };
  for (const HeadCase& c : heads) {
    // Each row needs a new matcher, since the verdict stays in its `differs` field. The head is
    // only a view; here it points to a literal, which outlives the matcher.
    headMatcher m{"hello"};
    for (const Piece& p : c.pieces) m.Update(p.offset, p.bytes.data(), p.bytes.size());
    EXPECT_EQ(m.differs, c.differs) << c.what;
  }
  headMatcher none{""};
  none.Update(0, "x", 1);
  EXPECT_FALSE(none.differs);
}

// The prefix is case-sensitive, as in the HTTP standard: "w/" does not mark a weak tag.
TEST(WeakETagTest, Prefix) {
  EXPECT_TRUE(weakETag("W/\"x\""));
  EXPECT_FALSE(weakETag("\"x\""));
  EXPECT_FALSE(weakETag("w/\"x\""));
  EXPECT_FALSE(weakETag(""));
}

// Gives each test a directory of its own to work in. The name joins the process id and the test's
// name, so tests run in parallel processes do not meet in the same place, and the whole tree is
// removed afterwards.
class RunChecksTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velquist-dl-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Every check that fails before a request: no edge is ever contacted (the
// only edge given would refuse, and its refusal would read differently).
TEST_F(RunChecksTest, FailsInOrderBeforeSendingAnything) {
  std::string existing = (dir_ / "have.bin").string();
  // The unnamed stream closes at the end of the statement, so the file is complete before a run
  // looks at it.
  std::ofstream(existing) << "x";
  // Another download holds this output for the whole test.
  std::string busy = (dir_ / "busy.bin").string();
  // The bound pair lives until the test body ends. The lock must last that long: the busy row has
  // to run into it, and the listing at the end expects its file.
  auto [held, herr] = LockOutput(busy);
  ASSERT_TRUE(herr.ok()) << herr.message();
  const std::string sub = (dir_ / "sub").string();
  std::filesystem::create_directories(sub);
  // A well-formed digest from which the bad ones are made: one digit more gives 65, and replacing
  // one with "g" keeps 64 characters but leaves the hexadecimal alphabet.
  const std::string digest(64, 'a');
  struct Case {
    std::string url;
    std::vector<std::string> edges;
    int workers;
    std::string output;
    std::string want;
    std::string sha = "";
    bool force = false;
  };
  // Early rows carry several faults at once, which pins the order of the checks: URL, edges,
  // worker count, digest, then output. The row without edges also has -1 workers, yet the edges
  // are reported. Moving a check would change which message a caller gets. A directory as output
  // reads "already exists" without Force and gets its own message with it.
  std::vector<Case> cases = {
      {"", {}, -1, "", "缺少下载地址"},
      {"example.com/x", {}, -1, "", "下载地址无效: parse \"example.com/x\": invalid URI for request"},
      {"https://h/%zz", {}, -1, "", "下载地址无效: parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/x", {}, -1, "", "没有可用入口地址"},
      {"https://h/x", {"127.0.0.1"}, -1, "", "并发连接数不能小于 0"},
      {"https://h/x", {"127.0.0.1"}, 0, existing, "输出文件已存在：" + existing + "（使用 --force 覆盖）"},
      {"https://h/x", {"127.0.0.1"}, 0, dir_.string(), "输出文件已存在：" + dir_.string() + "（使用 --force 覆盖）"},
      {"https://h/x", {"127.0.0.1"}, 0, busy, "另一个下载正在写入此输出文件：" + busy},
      // The expected digest's form, before the output.
      {"https://h/x", {"127.0.0.1"}, 0, existing, "预期 SHA-256 格式无效：\"abc\"（应为 64 位十六进制数字）", " abc\n"},
      {"https://h/x", {"127.0.0.1"}, 0, existing,
       "预期 SHA-256 格式无效：\"" + digest + "0\"（应为 64 位十六进制数字）", digest + "0"},
      {"https://h/x", {"127.0.0.1"}, 0, existing,
       "预期 SHA-256 格式无效：\"" + digest.substr(1) + "g\"（应为 64 位十六进制数字）", digest.substr(1) + "g"},
      {"https://h/x", {"127.0.0.1"}, 0, existing, "预期 SHA-256 格式无效：\"aa bb\"（应为 64 位十六进制数字）", "aa bb"},
      // A well-formed digest, trimmed and in any case, passes on to the output check.
      {"https://h/x", {"127.0.0.1"}, 0, existing, "输出文件已存在：" + existing + "（使用 --force 覆盖）",
       " \t" + std::string(32, 'A') + std::string(32, '0') + "\r\n"},
      // Force cannot replace a directory.
      {"https://h/x", {"127.0.0.1"}, 0, sub, "输出路径是一个目录：" + sub, "", true},
      {"https://h/x", {"127.0.0.1"}, 0, sub + "/", "输出路径是一个目录：" + sub + "/", "", true},
      {"https://h/x", {"127.0.0.1"}, 0, (dir_ / "new" / "").string(), "输出路径是一个目录：" + (dir_ / "new" / "").string()},
      {"https://h/x", {"127.0.0.1"}, 0, sub + "/..", "输出路径是一个目录：" + sub + "/..", "", true},
      // The directory the file goes into.
      {"https://h/x", {"127.0.0.1"}, 0, (dir_ / "nope" / "x.bin").string(),
       "输出文件所在目录不存在：" + (dir_ / "nope").string()},
      {"https://h/x", {"127.0.0.1"}, 0, existing + "/x.bin", "输出文件所在路径不是目录：" + existing},
  };
#ifndef _WIN32
  // Root may write anywhere, so only others can see a directory refuse.
  if (::geteuid() != 0) {
    const std::string ro = (dir_ / "ro").string();
    std::filesystem::create_directories(ro);
    // Read and search permission stay, so the directory can still be examined here and listed when
    // the fixture removes it. Only creating a file in it fails.
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    cases.push_back({"https://h/x", {"127.0.0.1"}, 0, ro + "/x.bin", "输出文件所在目录不可写入：" + ro});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Options o;
    o.URL = c.url;
    o.Candidates = c.edges;
    o.Workers = c.workers;
    o.Output = c.output;
    o.ExpectedSHA256 = c.sha;
    o.Force = c.force;
    std::vector<std::string> statuses;
    o.Status = [&statuses](const std::string& s) { statuses.push_back(s); };
    // The qualification is needed: in the body of a TEST_F, plain Run would find the member of
    // testing::Test first.
    auto [out, err] = download::Run(Context(), o);
    EXPECT_EQ(err.message(), c.want);
    // A refused run must be silent and leave the path empty; its error is the only thing the
    // caller sees.
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(out.Path, "");
  }
  // The lock file of an output that can be neither created nor locked: the
  // system's reason follows.
  {
    const std::string fifo_dir = (dir_ / "locks").string();
    std::filesystem::create_directories(fifo_dir);
    Options o;
    o.URL = "https://h/x";
    o.Candidates = {"127.0.0.1"};
    o.Output = fifo_dir + "/x.bin";
    // A directory in the place of the lock file makes opening it for writing fail, even for root,
    // for whom a permission bit would not do.
    std::filesystem::create_directories(o.Output + ".lock");
    auto [out, err] = download::Run(Context(), o);
    // Only the beginning is compared, because the system's reason differs between platforms.
    const std::string head = "无法锁定输出文件 " + o.Output + "：";
    EXPECT_EQ(err.message().substr(0, head.size()), head) << err.message();
  }
  // The runs that took a lock gave it back with its file; the one held here
  // stays.
  std::vector<std::string> left;
  // The directories made above are skipped, so what remains is the files that runs left behind. A
  // forgotten "have.bin.lock" or partial file would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (!e.is_directory()) left.push_back(e.path().filename().string());
  }
  // A directory iterator gives no particular order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"busy.bin.lock", "have.bin"}));
  // For the row whose output was the test directory itself, a lock file would lie beside that
  // directory, where neither the listing nor the cleanup reaches.
  EXPECT_FALSE(std::filesystem::exists(dir_.string() + ".lock"));
}

// The names beside an output: the output's path with a suffix, or, for a
// name too long to take the longest suffix, a cut name with a hash of the
// whole one.
TEST(SideFilesTest, SuffixesAndLongNames) {
  // The string constructor can repeat only a single byte, and a Chinese character takes three in
  // UTF-8.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string chinese80 = repeat("文", 80) + ".bin";  // 244 bytes
  struct Case {
    const char* what;
    std::string output;
    std::string stem;  // empty: shortened, checked below
  };
  // The longest suffix, ".state.json.tmp", has 15 bytes, so a name of 240 just reaches
  // kMaxNameBytes and 241 is the first to be cut. The limit counts bytes, not characters: 80
  // Chinese characters and ".bin" make 244. The directory part is not counted.
  const Case cases[] = {
      {"plain", "out.bin", "out.bin"},
      {"with a directory", "d/e/out.bin", "d/e/out.bin"},
      {"240 bytes: the longest suffix still fits", "d/" + std::string(240, 'a'), "d/" + std::string(240, 'a')},
      {"241 bytes", "d/" + std::string(241, 'a'), ""},
      {"255 bytes", std::string(255, 'b'), ""},
      {"80 Chinese characters", "dir/" + chinese80, ""},
      {"a long directory part alone changes nothing", std::string(300, 'x') + "/out.bin",
       std::string(300, 'x') + "/out.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sidePaths p = sideFiles(c.output);
    EXPECT_EQ(p.stateTmp, p.state + ".tmp");
    // The slash belongs to the directory part; without a slash the length is zero and the whole
    // output is the name.
    const size_t dir_len = c.output.rfind('/') == std::string::npos ? 0 : c.output.rfind('/') + 1;
    // Five is the length of ".part"; the check that follows confirms that this is what was
    // removed.
    std::string stem = p.part.substr(0, p.part.size() - 5);
    EXPECT_EQ(p.part, stem + ".part");
    EXPECT_EQ(p.state, stem + ".state.json");
    EXPECT_EQ(p.lock, stem + ".lock");
    if (!c.stem.empty()) {
      EXPECT_EQ(stem, c.stem);
      continue;
    }
    // Same directory; every side name fits; the cut name is a prefix of the
    // whole name ending on a character boundary, then "~" and 8 hex digits.
    EXPECT_EQ(stem.substr(0, dir_len), c.output.substr(0, dir_len));
    for (const std::string& path : {p.part, p.state, p.stateTmp, p.lock}) {
      EXPECT_LE(path.size() - dir_len, kMaxNameBytes) << path;
    }
    const std::string name = c.output.substr(dir_len);
    const std::string short_name = stem.substr(dir_len);
    // This has to stop the test, since the subtraction below would wrap around for a shorter name.
    ASSERT_GE(short_name.size(), 9u);
    const std::string cut = short_name.substr(0, short_name.size() - 9);
    EXPECT_EQ(name.substr(0, cut.size()), cut);
    // With 15 bytes for the longest suffix and 9 for the hash mark, at most 231 bytes of the name
    // fit. Moving back to a character boundary costs a few at most, so 220 leaves some slack and
    // still catches a cut that throws away too much.
    EXPECT_GE(cut.size(), 220u);
    // This looks at the first byte that was dropped. UTF-8 continuation bytes have the form
    // 10xxxxxx, so a result of 0x80 would mean that the character began before the cut.
    EXPECT_NE(static_cast<unsigned char>(name[cut.size()]) & 0xC0, 0x80) << "cut inside a character";
    EXPECT_EQ(short_name[cut.size()], '~');
    // With the "~" nine bytes from the end, exactly eight characters follow it, so only their
    // alphabet is left to check.
    EXPECT_EQ(short_name.find_first_not_of("0123456789abcdef", cut.size() + 1), std::string::npos);
  }
  // Two long names that differ only at their end keep apart.
  const std::string a = std::string(250, 'a') + "1", b = std::string(250, 'a') + "2";
  // Both names are cut well before their last byte, so the hash of the whole name is all that
  // separates them.
  EXPECT_NE(sideFiles(a).part, sideFiles(b).part);
  // The same output must give the same names in every run, or a later one could not find the
  // partial file and state to resume from.
  EXPECT_EQ(sideFiles(a).part, sideFiles(a).part);
}

TEST(ClaimedSizeTest, CapAndFreeSpace) {
  const int64_t tib = int64_t{1} << 40;
  struct Case {
    int64_t size, free, held;
    std::string want;  // empty: accepted
  };
  // The space needed is the size less what is held: 20 with 9 held needs 11, and with 50 held it
  // needs nothing. A negative `held` counts as zero, as the 1 TiB row shows. One byte less than 1
  // TiB reads 1024.0 GiB because the unit is chosen before rounding. Sizes just around the cap
  // look alike when rounded, so the exact count stands beside them.
  const Case cases[] = {
      {10, 10, 0, ""},
      {11, 10, 0, "磁盘空间不足：o.bin 还需要 11 字节（11.0 B），所在文件系统只有 10 字节（10.0 B）可用"},
      // What the partial file already holds on the disk counts as room.
      {11, 10, 1, ""},
      {20, 10, 9, "磁盘空间不足：o.bin 还需要 11 字节（11.0 B），所在文件系统只有 10 字节（10.0 B）可用"},
      {20, 0, 50, ""},
      {tib, tib - 1, -1,
       "磁盘空间不足：o.bin 还需要 1099511627776 字节（1.0 TiB），所在文件系统只有 1099511627775 字节（1024.0 GiB）可用"},
      {kMaxFileSize, INT64_MAX, 0, ""},
      {kMaxFileSize + 1, INT64_MAX, 0,
       "服务器声明的文件大小为 70368744177665 字节（64.0 TiB），超出上限 70368744177664 字节（64.0 TiB）"},
      {INT64_MAX, INT64_MAX, INT64_MAX,
       "服务器声明的文件大小为 9223372036854775807 字节（8.0 EiB），超出上限 70368744177664 字节（64.0 TiB）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(checkClaimedSize("o.bin", c.size, c.free, c.held).message(), c.want);
  }
  EXPECT_EQ(describeBytes(1536 * 1024), "1572864 字节（1.5 MiB）");
}

// Progress follows what arrives, while the file still gets whole buffers.
TEST_F(RunChecksTest, WriterReportsPiecesBeforeWritingThem) {
  const std::string path = (dir_ / "w.bin").string();
  auto [file, err] = openReadWrite(path, true, 0644);
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<int64_t> reported;
  // The fields left out keep their defaults: no hash, no head and no `admit`, so every byte is
  // kept and simply written.
  offsetWriter w{file, 0, [&reported](int64_t n) { reported.push_back(n); }};
  const std::string piece(1000, 'a');
  ASSERT_TRUE(w.Add(piece.data(), piece.size()).ok());
  ASSERT_TRUE(w.Add(piece.data(), 10).ok());
  EXPECT_EQ(reported, (std::vector<int64_t>{1000, 10}));
  EXPECT_EQ(w.written, 0);  // still in the buffer
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // A piece that overfills the buffer: the part that fills it, written at
  // once, then the rest, which waits in the buffer.
  const std::string big(kCopyBufferSize, 'b');
  ASSERT_TRUE(w.Add(big.data(), big.size()).ok());
  // The buffer already held 1010 bytes, so the big piece is split in two: 262144 - 1010 = 261134
  // bytes fill it and cause the write, and the remaining 1010 start the next buffer. Each part is
  // reported separately.
  EXPECT_EQ(reported, (std::vector<int64_t>{1000, 10, static_cast<int64_t>(kCopyBufferSize) - 1010, 1010}));
  EXPECT_EQ(w.written, static_cast<int64_t>(kCopyBufferSize));
  // Without the flush, the last, partly filled buffer would never reach the file.
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(w.written, static_cast<int64_t>(kCopyBufferSize) + 1010);
  int64_t sum = 0;
  for (int64_t n : reported) sum += n;
  EXPECT_EQ(sum, w.written);
  // The writer has its own copy of the handle and must not be used after this.
  ASSERT_TRUE(closeFile(&file).ok());
  EXPECT_EQ(std::filesystem::file_size(path), kCopyBufferSize + 1010);
}

// What Check settles, without an edge list (the command checks before it
// has one); Run adds the edge list.
TEST_F(RunChecksTest, CheckSettlesOutputAndWorkers) {
  const std::string cwd = std::filesystem::current_path().string();
  // The name taken from the URL is relative, so the check for an existing output looks in the
  // current directory. An empty one keeps stray files from deciding the result.
  std::filesystem::current_path(dir_);
  Options o;
  o.URL = "https://h/files/a%20b.zip?x=1";
  o.Workers = 12;
  o.ExpectedSHA256 = std::string(64, 'F');
  Error err = Check(&o);
  // Restored before the first assertion, which would otherwise leave the test and the whole
  // process in a directory about to be removed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(o.Output, "a b.zip");
  EXPECT_EQ(o.Workers, 8);

  // Force lets an existing file through.
  const std::string have = (dir_ / "have.bin").string();
  std::ofstream(have) << "x";
  Options forced;
  forced.URL = "https://h/x";
  forced.Output = have;
  // The same options without Force would be refused, because the file exists.
  forced.Force = true;
  EXPECT_TRUE(Check(&forced).ok());
  EXPECT_EQ(forced.Output, have);
}

// A name the file system would refuse is refused before anything is sent,
// whether the user gave it or the URL did; the longest accepted one passes.
TEST_F(RunChecksTest, CheckRefusesANameTooLongForTheFileSystem) {
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  const nameLimit limit = fileNameLimit(".", "x");
  ASSERT_GT(limit.limit, 0u);
  const std::string longest(limit.limit, 'a'), over = longest + "b";
  struct Case {
    std::string url, output;
    bool ok;
  };
  const Case cases[] = {
      {"https://h/files/" + over, "", false},
      {"https://h/x", (dir_ / over).string(), false},
      {"https://h/x", (dir_ / longest).string(), true},
  };
  for (const Case& c : cases) {
    Options o;
    o.URL = c.url;
    o.Output = c.output;
    Error err = Check(&o);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) {
      EXPECT_EQ(err.message(), Sprintf("输出文件名过长，文件系统不接受：%q（长度 %d，上限 %d）", over, over.size(), limit.limit));
    }
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "nothing made";
}

TEST_F(RunChecksTest, HashFile) {
  std::string p = (dir_ / "abc").string();
  // No line break is written, so the file holds exactly the three bytes of the well-known SHA-256
  // test message whose digest is expected below.
  std::ofstream(p) << "abc";
  auto [digest, err] = hashFile(p);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto [none, nerr] = hashFile((dir_ / "missing").string());
  // An Error converts to true when it holds an error, the reverse of ok(). The digest must then be
  // empty, not that of empty input, which would look like a real result.
  EXPECT_TRUE(nerr);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace velquist::download
