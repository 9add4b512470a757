// The driver's pure pieces and the checks Run makes before sending anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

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
      // Near misses are ordinary names.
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

TEST(PlanTest, WorkerAndChunkThresholds) {
  struct Case {
    int workers;
    int64_t size;
    int want_workers;
    int64_t want_chunk;
  };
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

TEST(ContentRangeTest, Total) {
  struct Case {
    const char* value;
    int64_t want;  // 0: an error
  };
  const Case cases[] = {
      {"bytes 0-0/1234", 1234},
      {"bytes 0-0/+7", 7},
      {"anything/5", 5},
      {"bytes 0-0/9223372036854775807", 9223372036854775807},
      {"bytes 0-0/*", 0},
      {"bytes 0-0/0", 0},
      {"bytes 0-0/-5", 0},
      {"bytes 0-0/12 ", 0},
      {"bytes 0-0/1/2", 0},
      {"", 0},
      {"bytes 0-0/9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    auto [total, err] = contentRangeTotal(c.value);
    if (c.want > 0) {
      EXPECT_TRUE(err.ok()) << c.value << ": " << err.message();
      EXPECT_EQ(total, c.want) << c.value;
    } else {
      EXPECT_EQ(err.message(), std::string("无效 Content-Range：\"") + c.value + "\"") << c.value;
    }
  }
}

TEST(ContentRangeTest, SingleRangeOnly) {
  int64_t first = -1, last = -1, total = -1;
  EXPECT_TRUE(parseContentRange("bytes 4194304-8388607/10485760", &first, &last, &total));
  EXPECT_EQ(first, 4194304);
  EXPECT_EQ(last, 8388607);
  EXPECT_EQ(total, 10485760);
  EXPECT_TRUE(parseContentRange(" Bytes 0-0/1 ", &first, &last, &total));
  for (const char* bad : {"", "bytes 0-9/*", "bytes */10", "bytes 0-1,5-6/10", "bytes 5-4/10", "bytes 0-10/10",
                          "items 0-1/10", "bytes 0-1/10/2", "bytes -1-1/10", "bytes0-1/10"}) {
    EXPECT_FALSE(parseContentRange(bad, &first, &last, &total)) << bad;
  }
}

TEST(SpeedTest, BytesOverElapsedTime) {
  EXPECT_EQ(speed(1000, Clock::now() + std::chrono::hours(1)), 0);
  double s = speed(1000, Clock::now() - std::chrono::seconds(2));
  EXPECT_GT(s, 400);
  EXPECT_LE(s, 500);
}

TEST(HTTPDateTest, PreferredFormOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Wed, 31 Dec 2025 23:59:60 GMT", 1767225600},  // a leap second
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // the wrong weekday
      {"Tue, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
}

TEST(IfRangeTest, StrongETagElseAStrongDate) {
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    const char* what;
    std::string etag, last_modified, date;
    std::string want;
  };
  const Case cases[] = {
      {"strong ETag", "\"e\"", lm, "Tue, 14 Nov 2023 23:00:00 GMT", "\"e\""},
      {"strong ETag, no date", "\"e\"", "", "", "\"e\""},
      {"weak ETag: neither it nor the date", "W/\"e\"", lm, "Tue, 14 Nov 2023 23:00:00 GMT", ""},
      {"no ETag, date an hour old", "", lm, "Tue, 14 Nov 2023 23:13:20 GMT", lm},
      {"no ETag, date one second old", "", lm, "Tue, 14 Nov 2023 22:13:21 GMT", lm},
      {"no ETag, modified in the answer's second", "", lm, lm, ""},
      {"no ETag, modified after the answer", "", lm, "Tue, 14 Nov 2023 22:13:19 GMT", ""},
      {"no ETag, no Date", "", lm, "", ""},
      {"no ETag, a date in another form", "", "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue, 14 Nov 2023 23:13:20 GMT",
       ""},
      {"no validator", "", "", "Tue, 14 Nov 2023 23:13:20 GMT", ""},
  };
  for (const Case& c : cases) {
    metadata m;
    m.ETag = c.etag;
    m.LastModified = c.last_modified;
    m.Date = c.date;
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
      {{{"Content-Encoding", {"gzip"}}}, "服务器返回了编码后的内容（Content-Encoding: gzip）"},
      {{{"content-encoding", {"br"}}}, "服务器返回了编码后的内容（Content-Encoding: br）"},
      {{{"Content-Encoding", {"identity, gzip"}}}, "服务器返回了编码后的内容（Content-Encoding: identity, gzip）"},
      {{{"Content-Encoding", {"identity", "deflate"}}}, "服务器返回了编码后的内容（Content-Encoding: identity, deflate）"},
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


// A first small read a moment after the start would show a rate many times
// the link's: no rate is given before a tenth of a second has passed.
TEST(SpeedTest, NoRateBeforeATenthOfASecond) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t bytes;
    Duration elapsed;
    double want;
  };
  const Case cases[] = {
      {16384, Duration::zero(), 0},   {16384, milliseconds(1), 0},    {16384, milliseconds(99), 0},
      {15000, milliseconds(100), 150000}, {60000, std::chrono::seconds(2), 30000}, {1000, -milliseconds(5), 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rateOver(c.bytes, c.elapsed), c.want) << c.bytes << " in " << c.elapsed.count() << " ns";
  }
}

TEST(WeakETagTest, Prefix) {
  EXPECT_TRUE(weakETag("W/\"x\""));
  EXPECT_FALSE(weakETag("\"x\""));
  EXPECT_FALSE(weakETag("w/\"x\""));
  EXPECT_FALSE(weakETag(""));
}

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
  std::ofstream(existing) << "x";
  struct Case {
    std::string url;
    std::vector<std::string> edges;
    int workers;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"", {}, -1, "", "缺少下载地址"},
      {"example.com/x", {}, -1, "", "下载地址无效: parse \"example.com/x\": invalid URI for request"},
      {"https://h/%zz", {}, -1, "", "下载地址无效: parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/x", {}, -1, "", "没有可用入口地址"},
      {"https://h/x", {"127.0.0.1"}, -1, "", "并发连接数不能小于 0"},
      {"https://h/x", {"127.0.0.1"}, 0, existing, "输出文件已存在：" + existing + "（使用 --force 覆盖）"},
      {"https://h/x", {"127.0.0.1"}, 0, dir_.string(), "输出文件已存在：" + dir_.string() + "（使用 --force 覆盖）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Options o;
    o.URL = c.url;
    o.Candidates = c.edges;
    o.Workers = c.workers;
    o.Output = c.output;
    std::vector<std::string> statuses;
    o.Status = [&statuses](const std::string& s) { statuses.push_back(s); };
    auto [out, err] = download::Run(Context(), o);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(out.Path, "");
  }
}

// Progress follows what arrives, while the file still gets whole buffers.
TEST_F(RunChecksTest, WriterReportsPiecesBeforeWritingThem) {
  const std::string path = (dir_ / "w.bin").string();
  auto [file, err] = openReadWrite(path, true, 0644);
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<int64_t> reported;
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
  EXPECT_EQ(reported, (std::vector<int64_t>{1000, 10, static_cast<int64_t>(kCopyBufferSize) - 1010, 1010}));
  EXPECT_EQ(w.written, static_cast<int64_t>(kCopyBufferSize));
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(w.written, static_cast<int64_t>(kCopyBufferSize) + 1010);
  int64_t sum = 0;
  for (int64_t n : reported) sum += n;
  EXPECT_EQ(sum, w.written);
  ASSERT_TRUE(closeFile(&file).ok());
  EXPECT_EQ(std::filesystem::file_size(path), kCopyBufferSize + 1010);
}

TEST_F(RunChecksTest, HashFile) {
  std::string p = (dir_ / "abc").string();
  std::ofstream(p) << "abc";
  auto [digest, err] = hashFile(p);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto [none, nerr] = hashFile((dir_ / "missing").string());
  EXPECT_TRUE(nerr);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace velquist::download
