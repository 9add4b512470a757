/*
 * Tests the Range rules with tables of header values and the content store with lookups of known
 * paths. Lookups are followed by reads through the returned Content, so the bytes are checked
 * along with size and tag. The directory test builds a small tree with symbolic links in /tmp to
 * show which paths stay reachable. SCOPED_TRACE or a streamed message names the table entry that
 * failed.
 */
#include "tools/edgefarm/content.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/probe/testfiles.h"

namespace velquist::edgefarm {
namespace {

// The table covers each outcome at its edges: a start equal to the size is unsatisfiable, while an
// end past it is cut. For outcomes other than kSatisfiable the last two columns are fillers that
// are not compared.
TEST(ParseRange, SingleRangesAndTheirLimits) {
  struct Case {
    std::string header;
    int64_t size;
    RangeKind kind;
    int64_t first, last;
  };
  const std::vector<Case> cases = {
      {"bytes=0-65535", 8388608, RangeKind::kSatisfiable, 0, 65535},
      {"bytes=0-0", 10, RangeKind::kSatisfiable, 0, 0},
      {"bytes=5-", 10, RangeKind::kSatisfiable, 5, 9},
      {"bytes=-3", 10, RangeKind::kSatisfiable, 7, 9},
      {"bytes=-30", 10, RangeKind::kSatisfiable, 0, 9},
      {"bytes=2-100", 10, RangeKind::kSatisfiable, 2, 9},
      {" bytes= 1 - 2 ", 10, RangeKind::kSatisfiable, 1, 2},
      {"bytes=10-", 10, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=10-20", 10, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 10, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-5", 0, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 10, RangeKind::kNone, 0, 0},
      {"bytes=0-1,3-4", 10, RangeKind::kNone, 0, 0},
      {"items=0-1", 10, RangeKind::kNone, 0, 0},
      {"bytes=a-b", 10, RangeKind::kNone, 0, 0},
      {"bytes=-", 10, RangeKind::kNone, 0, 0},
      {"bytes=1", 10, RangeKind::kNone, 0, 0},
      {"", 10, RangeKind::kNone, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    // Starting from -1 makes a satisfiable result that left the range unwritten fail, since the
    // expected positions are all 0 or more.
    ByteRange r{-1, -1};
    RangeKind kind = ParseRange(c.header, c.size, &r);
    EXPECT_EQ(kind, c.kind);
    if (kind == RangeKind::kSatisfiable) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
      EXPECT_EQ(r.length(), c.last - c.first + 1);
    }
  }
}

// Here -1 in the table stands for a refused header. No object size is involved, so a start of
// 99999999999 is returned as it is, while "bytes=5-2" is still refused for its order.
TEST(RangeStart, OnlyOneRangeWithAFixedStart) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"bytes=4194304-8388607", 4194304},
      {"bytes=0-", 0},
      {"bytes= 12 -", 12},
      {"bytes=99999999999-", 99999999999},  // whatever the object's size
      {"bytes=-100", -1},
      {"bytes=0-1,5-6", -1},
      {"bytes=5-2", -1},
      {"bytes=x-", -1},
      {"items=0-", -1},
      {"", -1},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    // The same -1 is the starting value, so the second check also shows that a refused header
    // leaves the output untouched.
    int64_t first = -1;
    EXPECT_EQ(RangeStart(header, &first), want >= 0);
    EXPECT_EQ(first, want);
  }
}

// Reads the whole object in one call. A failed read is recorded but does not stop the calling
// test.
std::string ReadAll(const Content& c) {
  std::string s(static_cast<size_t>(c.size), '\0');
  EXPECT_TRUE(c.read(0, s.data(), s.size()));
  return s;
}

TEST(ContentStore, DeploymentFilesAndGeneratedSizes) {
  ContentStore store(true, true, "");
  Content c;
  ASSERT_TRUE(store.Find(probe::SegmentTable()[2].path, &c));
  EXPECT_EQ(c.size, probe::kSegmentSize);
  std::string want;
  // The expected bytes come straight from the generator, not through the store. Reading 100 bytes
  // at 4000000 then shows that the offset is honoured deep inside the segment.
  probe::GenerateSegment(2, [&](const char* d, size_t n) { want.append(d, n); });
  std::string got(100, '\0');
  ASSERT_TRUE(c.read(4000000, got.data(), got.size()));
  EXPECT_EQ(got, want.substr(4000000, 100));

  Content other;
  ASSERT_TRUE(store.Find(probe::kTestFilePath, &other));
  EXPECT_NE(other.etag, c.etag) << "each file has its own validator";

  ASSERT_TRUE(store.Find("/gen/7.bin", &c));
  EXPECT_EQ(c.size, 7);
  EXPECT_EQ(c.etag, "\"gen-7\"");
  std::string seven = ReadAll(c);
  // The formula is spelled out instead of calling GenByte, so a change to that function shows up
  // here. The first bytes are 7, 38 and 69.
  for (int i = 0; i < 7; i++) EXPECT_EQ(seven[static_cast<size_t>(i)], static_cast<char>((i * 31 + 7) % 251));

  // These miss for different reasons: no digits, a stray letter, a trailing slash, more than 18
  // digits, an unknown deployment name, and a root path with no directory configured.
  for (const char* missing : {"/gen/.bin", "/gen/1x.bin", "/gen/7.bin/", "/gen/99999999999999999999.bin",
                              "/files/speed-test-32m-v2-part-09.bin", "/"}) {
    EXPECT_FALSE(store.Find(missing, &c)) << missing;
  }
  // With both sources switched off, the paths found above must miss.
  ContentStore none(false, false, "");
  EXPECT_FALSE(none.Find(probe::kTestFilePath, &c));
  EXPECT_FALSE(none.Find("/gen/7.bin", &c));
}

TEST(ContentStore, SecondVersionDiffersInEveryByteAndValidator) {
  ContentStore store(true, true, "");
  Content first;
  // The generated pattern repeats after 251 bytes and takes each value from 0 to 250 once in that
  // span, so 300 bytes put all of them through the change. Byte 0, for example, goes from 7 to 93.
  ASSERT_TRUE(store.Find("/gen/300.bin", &first));
  EXPECT_EQ(first.mtime, kFixedMTime);
  const Content second = SecondVersion(first);
  EXPECT_EQ(second.size, first.size);
  EXPECT_EQ(second.etag, "\"v2-gen-300\"");
  EXPECT_EQ(second.mtime, kFixedMTime + 3600);
  const std::string a = ReadAll(first), b = ReadAll(second);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_NE(a[i], b[i]) << i;
    ASSERT_EQ(b[i], SecondVersionByte(a[i])) << i;
  }
  // Reads at an offset see the same bytes.
  std::string mid(10, '\0');
  ASSERT_TRUE(second.read(123, mid.data(), mid.size()));
  EXPECT_EQ(mid, b.substr(123, 10));
  // A read the first version cannot serve fails in the second too.
  Content broken = first;
  // The wrapper has to pass the failure on instead of altering and returning bytes that were never
  // read.
  broken.read = [](int64_t, char*, size_t) { return false; };
  EXPECT_FALSE(SecondVersion(broken).read(0, mid.data(), 1));
}

TEST(ContentStore, DirectoryStaysInside) {
  char tmpl[] = "/tmp/velquist-content-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path root(tmpl);
  std::filesystem::create_directories(root / "www" / "d");
  std::ofstream(root / "www" / "d" / "f.bin") << "0123456789";
  // This file lies beside www, so both the ".." paths and the escape link point at something that
  // exists. A miss therefore comes from the store's checks and not from an absent file.
  std::ofstream(root / "out.bin") << "outside";
  std::filesystem::create_symlink(root / "out.bin", root / "www" / "escape.bin");
  std::filesystem::create_symlink(root / "www" / "d" / "f.bin", root / "www" / "inside.bin");

  ContentStore store(false, false, (root / "www").string());
  Content c;
  ASSERT_TRUE(store.Find("/d/f.bin", &c));
  EXPECT_EQ(c.size, 10);
  std::string mid(3, '\0');
  // Three bytes from offset 4 of "0123456789" are "456".
  ASSERT_TRUE(c.read(4, mid.data(), 3));
  EXPECT_EQ(mid, "456");
  EXPECT_TRUE(store.Find("/inside.bin", &c)) << "a link that stays inside is fine";
  // "/escape.bin" resolves outside the root, "/d" is a directory, "/d//f.bin" has an empty segment
  // and "d/f.bin" lacks the leading slash. "/./d/f.bin" is refused although it would resolve
  // inside, because dot segments are rejected before the file system is asked.
  for (const char* bad : {"/../out.bin", "/d/../../out.bin", "/escape.bin", "/d", "/d//f.bin", "/./d/f.bin",
                          "d/f.bin", "/d\\f.bin", "/nothing"}) {
    EXPECT_FALSE(store.Find(bad, &c)) << bad;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velquist::edgefarm
