#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"

namespace velquist::probe {
namespace {

struct urlCase {
  const char* base;
  const char* want;  // file URL, or the error text when `fails`
  bool fails;
};

TEST(FileURL, ResolvesAgainstTheSiteRootOrRejects) {
  const urlCase cases[] = {
      {"https://speed.example.com", "https://speed.example.com/files/speed-test-8m-v1.bin", false},
      {"https://speed.example.com:8443/sub/dir/?q=1&r=2#frag",
       "https://speed.example.com:8443/files/speed-test-8m-v1.bin", false},
      {"HTTPS://speed.example.com/", "https://speed.example.com/files/speed-test-8m-v1.bin", false},
      {"http://user:pw@speed.example.com:8080/x",
       "http://user:pw@speed.example.com:8080/files/speed-test-8m-v1.bin", false},
      {"https://[2001:db8::1]:8443/a", "https://[2001:db8::1]:8443/files/speed-test-8m-v1.bin",
       false},
      {"ftp://speed.example.com/", "仅支持 http 或 https", true},
      {"gopher://speed.example.com/", "仅支持 http 或 https", true},
      {"speed.example.com", "仅支持 http 或 https", true},
      {"https:///files/", "测试地址缺少域名", true},
      {"https://", "测试地址缺少域名", true},
      {"https://:8443/", "测试地址缺少域名", true},
      {"ftp:///x", "仅支持 http 或 https", true},
      // A scheme without "//" has no authority and so no host; the path must
      // never be taken for one.
      {"https:/speed.example.com/x", "测试地址缺少域名", true},
      {"https:speed.example.com", "测试地址缺少域名", true},
      {"http:?q=1", "测试地址缺少域名", true},
      {"https:", "测试地址缺少域名", true},
      {"ftp:speed.example.com", "仅支持 http 或 https", true},
      {"mailto:a@speed.example.com", "仅支持 http 或 https", true},
      {"speed.example.com:8443", "仅支持 http 或 https", true},
      // A host without a scheme is a well-formed reference, but not http(s).
      {"//localhost:8443/", "仅支持 http 或 https", true},
      {"//speed.example.com", "仅支持 http 或 https", true},
      {"//", "仅支持 http 或 https", true},
      // Escapes are checked in the host and the path, not in the query.
      {"https://speed.example.com/a%20b?q=%zz", "https://speed.example.com/files/speed-test-8m-v1.bin",
       false},
  };
  for (const urlCase& c : cases) {
    SCOPED_TRACE(c.base);
    auto [url, err] = FileURL(c.base);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
      EXPECT_EQ(url, "");
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(url, c.want);
    }
  }
}

TEST(FileURL, UnparsableBaseIsAParseError) {
  for (const char* base : {"https://bad host.example/", "https://h.example:99999/", "http://%zz/",
                           "https://speed.example.com/a%zzb", "https://speed.example.com/%4",
                           "//%zz/", "//bad host/"}) {
    SCOPED_TRACE(base);
    auto [url, err] = FileURL(base);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message(), "仅支持 http 或 https");
    EXPECT_NE(err.message(), "测试地址缺少域名");
    EXPECT_NE(err.message().find(base), std::string::npos) << err.message();
  }
  // Control characters are refused first: libcurl would see nothing after a
  // NUL byte (here of a host-less text, whose path it would read as a host).
  for (const std::string& base : {std::string("https://a.example/\tx"), std::string("http:/%35\0/", 11)}) {
    auto [url, err] = FileURL(base);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("invalid control character"), std::string::npos) << err.message();
    EXPECT_EQ(url, "");
  }
}

TEST(SegmentURLs, EightURLsInTableOrder) {
  auto [urls, err] = SegmentURLs("https://Speed.Example.com:444/deep/path?x=1#y");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(urls.size(), SegmentTable().size());
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(urls[i], std::string("https://Speed.Example.com:444") + SegmentTable()[i].path);
  }
  EXPECT_EQ(urls[0], "https://Speed.Example.com:444/files/speed-test-32m-v2-part-01.bin");
  EXPECT_EQ(urls[7], "https://Speed.Example.com:444/files/speed-test-32m-v2-part-08.bin");
}

TEST(SegmentURLs, SameChecksAsFileURL) {
  for (const char* base : {"ftp://h/", "https:///", "nohost", "https:/h/x", "ftp:h"}) {
    SCOPED_TRACE(base);
    auto [urls, err] = SegmentURLs(base);
    auto [file, ferr] = FileURL(base);
    ASSERT_TRUE(err);
    EXPECT_TRUE(urls.empty());
    EXPECT_EQ(err.message(), ferr.message());
  }
}

TEST(UnchangedEncoding, OnlyEmptyOrExactIdentity) {
  struct {
    const char* value;
    bool unchanged;
  } cases[] = {
      {"", true},        {"identity", true}, {" identity ", true}, {"\tidentity\r\n", true},
      {"   ", true},     {"Identity", false}, {"IDENTITY", false},  {"gzip", false},
      {"br", false},     {"identity, gzip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unchangedEncoding(c.value), c.unchanged) << '"' << c.value << '"';
  }
}

TEST(DigestEqual, IgnoresLetterCaseOnly) {
  EXPECT_TRUE(digestEqual("abcdef0123", "ABCDEF0123"));
  EXPECT_TRUE(digestEqual(kTestFileSHA256, kTestFileSHA256));
  EXPECT_FALSE(digestEqual("abcdef0123", "abcdef0124"));
  EXPECT_FALSE(digestEqual("abcdef0123", "abcdef012"));
}

TEST(SegmentProgress, RetryReportsOnlyBeyondTheFurthestPoint) {
  std::atomic<int64_t> furthest{0}, total{0};
  // First attempt: two blocks, then it breaks off at 1 MiB.
  EXPECT_EQ(advanceSegmentProgress(furthest, 524288, total), 524288);
  EXPECT_EQ(advanceSegmentProgress(furthest, 1048576, total), 1048576);
  // Second attempt starts again from byte 0: silent until it passes 1 MiB.
  EXPECT_EQ(advanceSegmentProgress(furthest, 65536, total), -1);
  EXPECT_EQ(advanceSegmentProgress(furthest, 1048576, total), -1);
  EXPECT_EQ(total.load(), 1048576);
  EXPECT_EQ(advanceSegmentProgress(furthest, 1048577, total), 1048577);
  EXPECT_EQ(advanceSegmentProgress(furthest, 4194304, total), 4194304);
  EXPECT_EQ(furthest.load(), 4194304);
  EXPECT_EQ(total.load(), 4194304);
}

TEST(SegmentProgress, SegmentsAddIndependently) {
  std::atomic<int64_t> a{0}, b{0}, total{0};
  EXPECT_EQ(advanceSegmentProgress(a, 100, total), 100);
  EXPECT_EQ(advanceSegmentProgress(b, 40, total), 140);
  EXPECT_EQ(advanceSegmentProgress(a, 100, total), -1);
  EXPECT_EQ(advanceSegmentProgress(b, 60, total), 160);
  // An over-long attempt pushes its segment beyond the segment size for good.
  EXPECT_EQ(advanceSegmentProgress(a, 150, total), 210);
  EXPECT_EQ(advanceSegmentProgress(a, 120, total), -1);
  EXPECT_EQ(a.load(), 150);
  EXPECT_EQ(total.load(), 210);
}

TEST(SegmentProgress, ConcurrentAttemptsCountEachByteOnce) {
  // Several racing attempts of the same segments, each stepping through its
  // own counts: the total must end at the sum of the furthest points, and the
  // reported totals seen by each thread must only grow.
  constexpr int kThreads = 8;
  constexpr int kSegments = 3;
  constexpr int64_t kSteps = 2000;
  constexpr int64_t kBlock = 7;
  std::atomic<int64_t> furthest[kSegments] = {};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> reports_sum{0};
  std::atomic<bool> decreased{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int64_t last = -1;
      for (int64_t step = 1; step <= kSteps; ++step) {
        int seg = (t + static_cast<int>(step)) % kSegments;
        // Attempts of different threads reach different depths.
        int64_t count = step * kBlock * (1 + t % 3);
        int64_t now = advanceSegmentProgress(furthest[seg], count, total);
        if (now >= 0) {
          if (now <= last) decreased = true;
          last = now;
          reports_sum.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t want = 0;
  for (auto& f : furthest) want += f.load();
  EXPECT_EQ(total.load(), want);
  for (int seg = 0; seg < kSegments; ++seg) {
    int64_t deepest = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int64_t step = 1; step <= kSteps; ++step) {
        if ((t + static_cast<int>(step)) % kSegments == seg) {
          deepest = std::max(deepest, step * kBlock * (1 + t % 3));
        }
      }
    }
    EXPECT_EQ(furthest[seg].load(), deepest) << "segment " << seg;
  }
  EXPECT_FALSE(decreased.load());
  EXPECT_GT(reports_sum.load(), 0);
}

}  // namespace
}  // namespace velquist::probe
