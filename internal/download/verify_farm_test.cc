// What a download holds the file and the files beside it to, run against
// the local edge farm and a real Apache httpd: the bytes the edges' samples
// vouched for, resumed data that can be checked, partial files of other
// users, passwords in the state file, empty files, and servers without
// entity tags.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/download/download_farm_fixture.h"
#include "internal/download/download_internal.h"

namespace velquist::download {
namespace {

using namespace farmtest;

std::string flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Sizes that cannot hold the vouched-for head are refused before any file is
// made; a finished file that does not begin with it never takes the
// output's place (an existing output stays), and nothing of it is kept for a
// later run. Where the rest can be asked for by range, the head's bytes are
// the file's: written as they are, never fetched again (a whole reference
// is the whole file, with no request at all).
TEST_F(DownloadFarmTest, ExpectedHeadIsEnforced) {
  const std::string head64k = genBytes(0, 65536);
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
    Reference expect;
    std::string error;  // empty: the download succeeds
    size_t requests;    // to the farm when it fails; 0: not counted
    // When it succeeds: whether the head is written rather than fetched,
    // and so the file holds it whatever the edge has there.
    bool written = false;
  };
  const Case cases[] = {
      {"whole reference, larger file", "127.0.0.2", k10M, {genBytes(0, 100), true},
       "文件大小与抽样内容不符：服务器声明 10485760 字节，抽样为 100 字节（即完整文件）", 1},
      {"whole reference, smaller file", "127.0.0.2", 99, {genBytes(0, 100), true},
       "文件大小与抽样内容不符：服务器声明 99 字节，抽样为 100 字节（即完整文件）", 1},
      {"head longer than the file", "127.0.0.2", 100, {genBytes(0, 200), false},
       "文件大小与抽样内容不符：服务器声明 100 字节，抽样为 200 字节", 1},
      {"whole reference, empty file", "127.0.0.2", 0, {"", true}, "", 0, true},
      {"whole reference, one byte", "127.0.0.2", 1, {genBytes(0, 1), true}, "", 0, true},
      {"whole reference, same size", "127.0.0.2", 100, {genBytes(0, 100), true}, "", 0, true},
      {"whole reference that differs is the file", "127.0.0.2", 100, {flipped(genBytes(0, 100), 99), true}, "", 0,
       true},
      {"single, head matches", "127.0.0.2,fault=noranges", k10M, {head64k, false}, "", 0},
      {"single, head differs", "127.0.0.2,fault=noranges", k10M, {flipped(head64k, 5000), false},
       "下载的文件开头与抽样内容不一致", 0},
      {"single with ranges, the rest after the head", "127.0.0.2", 2 * kMiB, {head64k, false}, "", 0, true},
      {"chunked, head matches", "127.0.0.2", k16M, {head64k, false}, "", 0, true},
      {"chunked, the head is what the file begins with", "127.0.0.2", k16M, {flipped(head64k, 0), false}, "", 0,
       true},
      // A head over more than one chunk: the chunk it covers is not fetched
      // at all, the next from where it ends.
      {"chunked, long head", "127.0.0.2", k16M, {genBytes(0, 5 * kMiB), false}, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    Options o = options(c.size, {"127.0.0.2"});
    o.Expect = c.expect;
    o.Force = true;
    std::ofstream(out_) << "keep me";
    int confirmed = 0;
    o.Confirm = [&confirmed] {
      ++confirmed;
      return Error();
    };
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      std::string want = genBytes(0, c.size);
      if (c.written) want.replace(0, c.expect.head.size(), c.expect.head);
      sha256Hasher h;
      h.Update(want.data(), want.size());
      const std::string digest = h.HexDigest();
      EXPECT_EQ(out.SHA256, digest);
      EXPECT_EQ(edgefarm::FileDigest(out_), digest);
      EXPECT_EQ(confirmed, 1);
      if (c.written) {
        farm_->Stop();
        const auto head = static_cast<int64_t>(c.expect.head.size());
        for (const json& r : farm_->ReadLog("request")) {
          // The metadata probe's one byte is all that is asked of the head.
          const std::string range = r.value("range", "");
          if (range == "bytes=0-0") continue;
          EXPECT_FALSE(c.expect.whole) << "a whole reference needs no request: " << r.dump();
          int64_t first = -1;
          ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%ld-", &first), 1) << r.dump();
          EXPECT_GE(first, head) << r.dump();
        }
      }
    } else {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(confirmed, 0) << "a wrong file is never offered for confirmation";
      EXPECT_TRUE(fileText(out_) == "keep me") << "the output was replaced";
      for (const char* side : {".part", ".state.json", ".state.json.tmp"}) {
        EXPECT_FALSE(fs::exists(out_ + side)) << side;
      }
      if (c.requests > 0) {
        farm_->Stop();
        EXPECT_EQ(farm_->ReadLog("request").size(), c.requests);
      }
    }
    farm_.reset();
  }
}

// A resume record that matches the server's file, over a partial file whose
// bytes are not that file's: the chunks that overlap the vouched-for head
// show it, and the download starts over. Where the head agrees, the record
// is kept.
TEST_F(DownloadFarmTest, ResumedChunksMustMatchTheExpectedHead) {
  struct Case {
    const char* what;
    std::vector<bool> done;
    bool right_bytes;  // the partial file holds the file's bytes
    int resumed;
  };
  const Case cases[] = {
      {"every chunk marked, other bytes", {true, true, true, true}, false, 0},
      {"first chunk marked, other bytes", {true, false, false, false}, false, 0},
      {"every chunk marked, the right bytes", {true, true, true, true}, true, 4},
      {"first chunk marked, the right bytes", {true, false, false, false}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({"127.0.0.2"});
    Options o = options(k16M, {"127.0.0.2"});
    o.Expect = Reference{genBytes(0, 65536), false};
    std::ofstream(out_ + ".part", std::ios::binary)
        << (c.right_bytes ? genBytes(0, k16M) : std::string(static_cast<size_t>(k16M), 'z'));
    ASSERT_TRUE(saveState(out_ + ".state.json", summed(resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB, c.done},
                                                       edgefarm::ReadWholeFile(out_ + ".part")))
                    .ok());
    recorder rec;
    rec.attach(&o);
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.ResumedChunks, c.resumed);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(k16M));
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(k16M));
    // Only the chunks not kept were asked for, from where the head ends.
    std::vector<std::pair<int64_t, int64_t>> want;
    if (c.resumed < 4) want.emplace_back(c.resumed == 0 ? 65536 : c.resumed * 4 * kMiB, k16M);
    EXPECT_EQ(edgefarm::AskedSpans(chunkRequests()), want);
    EXPECT_EQ(contains(rec.statuses, "已下载的部分与抽样内容不一致，从头开始下载"), c.resumed == 0);
    farm_.reset();
  }
}

// A done mark is reused only when its chunk still gives the checksum it was
// written down with: blocks punched out of the partial file (what a power
// cut leaves of data that never reached the device), a record of an
// earlier version that has no sums, and a record edited to mark every
// chunk (here through a second "done" key, which wins) all have their
// chunks fetched again, with a line saying so, and the file comes out right.
TEST_F(DownloadFarmTest, EveryDoneChunkIsCheckedBeforeItIsReused) {
  const std::string etag = "\"gen-16777216\"";
  const std::string all = genBytes(0, k16M);
  std::string zeros_after_first = all;
  std::fill(zeros_after_first.begin() + 4 * kMiB, zeros_after_first.end(), '\0');
  struct Case {
    const char* what;
    std::string part;
    std::function<std::string(const std::string& url)> record;
    bool punch;  // chunk 2's blocks are punched out of the partial file
    int resumed;
    std::string line;
    std::vector<std::pair<int64_t, int64_t>> asked;
  };
  const Case cases[] = {
      {"blocks punched out", all,
       [&](const std::string& url) {
         return encodeState(summed(resumeState{url, etag, k16M, 4 * kMiB, {true, true, true, true}}, all));
       },
       true, 3, "1 个已完成的分片与记录的校验值不符：重新下载这些分片", {{8 * kMiB, 12 * kMiB}}},
      {"an earlier version's record", zeros_after_first,
       [&](const std::string& url) { return encodeState(resumeState{url, etag, k16M, 4 * kMiB, {true, true, true, true}}); },
       false, 0, "续传记录中 4 个已完成的分片没有校验值，无法确认已写入磁盘：重新下载这些分片", {{0, k16M}}},
      {"a second done key", zeros_after_first,
       [&](const std::string& url) {
         std::string text = encodeState(summed(resumeState{url, etag, k16M, 4 * kMiB, {true, false, false, false}}, all));
         return text.substr(0, text.rfind('}')) + ",\n  \"done\": [true, true, true, true]\n}\n";
       },
       false, 1, "续传记录中 3 个已完成的分片没有校验值，无法确认已写入磁盘：重新下载这些分片", {{4 * kMiB, k16M}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({"127.0.0.2"});
    Options o = options(k16M, {"127.0.0.2"});
    std::ofstream(out_ + ".part", std::ios::binary) << c.part;
    std::ofstream(out_ + ".state.json", std::ios::binary) << c.record(o.URL);
    if (c.punch) {
      const int fd = ::open((out_ + ".part").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      // Where the file system cannot punch holes, zeros written over the
      // blocks stand for them.
      if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * kMiB, 4 * kMiB) != 0) {
        const std::string zeros(4 * kMiB, '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 8 * kMiB), static_cast<ssize_t>(zeros.size()));
      }
      ::close(fd);
    }
    recorder rec;
    rec.attach(&o);
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.ResumedChunks, c.resumed);
    EXPECT_TRUE(contains(rec.statuses, c.line)) << testing::PrintToString(rec.statuses);
    EXPECT_EQ(edgefarm::AskedSpans(chunkRequests()), c.asked);
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(k16M));
    farm_.reset();
  }
}

// Root can leave a partial file or a record owned by someone else beside
// the output: whatever they say, they are not reused, and the file the
// download makes is its own.
TEST_F(DownloadFarmTest, AnotherUsersPartialFileIsNotReused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  for (const char* foreign : {".part", ".state.json"}) {
    SCOPED_TRACE(foreign);
    restart({"127.0.0.2"});
    Options o = options(k16M, {"127.0.0.2"});
    // Right bytes and every chunk marked: only the owner stands in the way.
    std::ofstream(out_ + ".part", std::ios::binary) << genBytes(0, k16M);
    ASSERT_TRUE(
        saveState(out_ + ".state.json", summed(resumeState{o.URL, "\"gen-16777216\"", k16M, 4 * kMiB, {true, true, true, true}},
                                               genBytes(0, k16M)))
            .ok());
    ASSERT_EQ(::chown((out_ + foreign).c_str(), 65534, 65534), 0);
    recorder rec;
    rec.attach(&o);
    o.Confirm = [this] {
      struct stat st;
      EXPECT_EQ(::stat((out_ + ".part").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      return Error();
    };
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(out.ResumedChunks, 0);
    EXPECT_EQ(edgefarm::AskedSpans(chunkRequests()), (std::vector<std::pair<int64_t, int64_t>>{{0, k16M}}));
    EXPECT_EQ(edgefarm::FileDigest(out_), edgefarm::GenDigest(k16M));
    EXPECT_TRUE(contains(rec.statuses, "已下载的部分属于其他用户，从头开始下载"));
    struct stat st;
    ASSERT_EQ(::stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    farm_.reset();
  }
}

// A URL with a password: the record left by a failed run names the URL with
// the password hidden, and the next run with the same URL still resumes.
TEST_F(DownloadFarmTest, StateFileHoldsNoPassword) {
  // The last chunk fails both attempts of the first run, then is served.
  start({"127.0.0.2,fault=status:503^12582912#2"});
  Options o = options(k16M, {"127.0.0.2"});
  const std::string prefix = "https://";
  ASSERT_EQ(o.URL.rfind(prefix, 0), 0u);
  o.URL = prefix + "alice:s3cret@" + o.URL.substr(prefix.size());
  o.Workers = 1;
  auto [out1, err1] = runWithLimits(Context(), o, quickLimits());
  ASSERT_EQ(err1.message(), "分片 4 通过 127.0.0.2 下载失败: 期望 HTTP 206，实际为 503");
  const std::string state = fileText(out_ + ".state.json");
  EXPECT_EQ(state.find("s3cret"), std::string::npos) << state;
  EXPECT_NE(state.find("\"" + prefix + "alice:***@localhost:"), std::string::npos) << state;

  auto [out2, err2] = runWithLimits(Context(), o, quickLimits());
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(out2.ResumedChunks, 3);
  EXPECT_EQ(out2.SHA256, edgefarm::GenDigest(k16M));
}

// An empty file answers the metadata probe with 416 "bytes */0" or, from a
// server without ranges, 200 with a length of 0; a one-byte file with
// "bytes 0-0/1". Each is fetched over one connection.
TEST_F(DownloadFarmTest, EmptyAndOneByteFiles) {
  struct Case {
    const char* what;
    std::string edge;
    int64_t size;
    int probe_status;
  };
  const Case cases[] = {
      {"empty, 416", "127.0.0.2", 0, 416},
      {"empty, no ranges", "127.0.0.2,fault=noranges", 0, 200},
      {"one byte", "127.0.0.2", 1, 206},
      {"one byte, no ranges", "127.0.0.2,fault=noranges", 1, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart({c.edge});
    Options o = options(c.size, {"127.0.0.2"});
    auto [out, err] = runWithLimits(Context(), o, quickLimits());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_FALSE(out.Ranged);
    EXPECT_EQ(out.Size, c.size);
    EXPECT_EQ(out.SHA256, edgefarm::GenDigest(c.size));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(out_)), c.size);
    EXPECT_EQ(fileText(out_), genBytes(0, c.size));
    farm_->Stop();
    auto reqs = farm_->ReadLog("request");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["status"], c.probe_status) << reqs[0].dump();
    farm_.reset();
  }
  sha256Hasher none;
  EXPECT_EQ(edgefarm::GenDigest(0), none.HexDigest());
}

// Apache httpd without entity tags answers an If-Range date of a file
// changed a few seconds before with the whole file, over HTTP/2 too: a
// chunked download from it must not send one.
TEST(ApacheDownloadTest, ChunkedWithoutETagsOverHTTP2) {
  if (!edgefarm::ApacheProcess::Available()) GTEST_SKIP() << "Apache httpd is not installed";
  edgefarm::ApacheProcess apache;
  ASSERT_TRUE(apache.ok()) << apache.error();
  edgefarm::SetTrustedCA(apache.ca_file());
  const int64_t size = 40 * kMiB;
  const std::string file = apache.docroot() + "/big.bin";
  {
    std::ofstream f(file, std::ios::binary);
    for (int64_t off = 0; off < size; off += kMiB) f << genBytes(off, kMiB);
  }
  ::chmod(file.c_str(), 0644);
  // Changed ten seconds ago: long enough for a date one second older than
  // the answer, recent enough for httpd to judge it weak.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(10));

  const fs::path dir = fs::path(apache.docroot()).parent_path() / "out";
  fs::create_directories(dir);
  Options o;
  o.URL = apache.URL("/big.bin");
  o.Output = (dir / "big.bin").string();
  o.Candidates = {"127.0.0.1"};
  o.Workers = 4;
  o.Expect = Reference{genBytes(0, 65536), false};
  auto [out, err] = runWithLimits(WithTimeout(Context(), std::chrono::seconds(300)), o, limits{});
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << edgefarm::ReadWholeFile(apache.docroot() + "/../error.log");
  EXPECT_TRUE(out.Ranged);
  EXPECT_EQ(out.SHA256, edgefarm::GenDigest(size));
  EXPECT_EQ(edgefarm::FileDigest(o.Output), edgefarm::GenDigest(size));
  // Every chunk request was answered with 206, over HTTP/2.
  apache.Stop();
  int ranges = 0;
  for (const std::string& line : apache.AccessLog()) {
    if (line.find("bytes=0-0") != std::string::npos) continue;
    EXPECT_EQ(line.rfind("HTTP/2.0 206 bytes=", 0), 0u) << line;
    ++ranges;
  }
  EXPECT_GE(ranges, 10);  // 40 MiB in 4 MiB chunks, some perhaps split
}

}  // namespace
}  // namespace velquist::download
