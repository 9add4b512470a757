// The driver's pure pieces and the checks Run makes before sending anything.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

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
  const std::string sub = (dir_ / "sub").string();
  std::filesystem::create_directories(sub);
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
  std::vector<Case> cases = {
      {"", {}, -1, "", "缺少下载地址"},
      {"example.com/x", {}, -1, "", "下载地址无效: parse \"example.com/x\": invalid URI for request"},
      {"https://h/%zz", {}, -1, "", "下载地址无效: parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/x", {}, -1, "", "没有可用入口地址"},
      {"https://h/x", {"127.0.0.1"}, -1, "", "并发连接数不能小于 0"},
      {"https://h/x", {"127.0.0.1"}, 0, existing, "输出文件已存在：" + existing + "（使用 --force 覆盖）"},
      {"https://h/x", {"127.0.0.1"}, 0, dir_.string(), "输出文件已存在：" + dir_.string() + "（使用 --force 覆盖）"},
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
    auto [out, err] = download::Run(Context(), o);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(out.Path, "");
  }
}

// What Check settles, without an edge list (the command checks before it
// has one); Run adds the edge list.
TEST_F(RunChecksTest, CheckSettlesOutputAndWorkers) {
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  Options o;
  o.URL = "https://h/files/a%20b.zip?x=1";
  o.Workers = 12;
  o.ExpectedSHA256 = std::string(64, 'F');
  Error err = Check(&o);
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
  forced.Force = true;
  EXPECT_TRUE(Check(&forced).ok());
  EXPECT_EQ(forced.Output, have);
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
