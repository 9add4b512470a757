/*
 * Checks the generated content against the built-in digests, against blocks recomputed here from
 * the documented rule, and against files read back from disk. The in-memory tests collect or hash
 * what the generator passes to their sinks. The fixture's tests write real files under a temporary
 * directory of their own, which TearDown removes, and provoke failures by placing a file or a
 * directory where the writer needs the opposite.
 */
#include "internal/probe/testfiles.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/sha256.h"
#include "internal/base/temp_dir.h"

namespace velquist::probe {
namespace {

// Reads in 64 KiB steps and reports the byte count through `size`. A file that cannot be opened
// gives size 0 and the digest of no input, so the callers' comparisons fail.
std::string HashFile(const std::filesystem::path& p, int64_t* size) {
  std::ifstream in(p, std::ios::binary);
  sha256Hasher h;
  std::vector<char> buf(1 << 16);
  *size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read normally comes up short and ends the loop, so gcount, not the buffer's size,
    // tells how many bytes are real.
    h.Update(buf.data(), static_cast<size_t>(in.gcount()));
    *size += in.gcount();
  }
  return h.HexDigest();
}

// The documented block rule, computed independently of the generator.
std::string ReferenceBlock(const std::string& label, int64_t i) {
  std::string in = label + "|" + std::to_string(i);
  unsigned char md[kSha256Size];
  sha256Sum(in.data(), in.size(), md);
  // The explicit length matters: a digest may contain zero bytes, which would cut a C string
  // short.
  return std::string(reinterpret_cast<char*>(md), kSha256Size);
}

TEST(TestFiles, TestFileMatchesBuiltInDigestAndSize) {
  sha256Hasher h;
  int64_t total = 0;
  size_t largest_piece = 0;
  GenerateTestFile([&](const char* d, size_t n) {
    h.Update(d, n);
    total += static_cast<int64_t>(n);
    largest_piece = std::max(largest_piece, n);
  });
  EXPECT_EQ(total, kTestFileSize);
  // The literal pins the constant itself, so a changed kTestFileSize is noticed even when the
  // generator follows it.
  EXPECT_EQ(total, 8388608);
  EXPECT_EQ(h.HexDigest(), kTestFileSHA256);
  // Streamed through a small buffer, not built whole.
  EXPECT_LE(largest_piece, size_t{1} << 20);
}

TEST(TestFiles, SegmentsMatchTableAndWholeContentDigest) {
  const auto& table = SegmentTable();
  // Fed by all the segments in turn, never reset, so its digest also shows that they join in order
  // without gap or overlap.
  sha256Hasher whole;
  int64_t sum = 0;
  std::set<std::string> digests;
  for (int i = 0; i < static_cast<int>(table.size()); i++) {
    SCOPED_TRACE(table[i].path);
    char want_path[64];
    // File names count from 1 and the index from 0: i = 0 expects "part-01".
    std::snprintf(want_path, sizeof want_path, "/files/speed-test-32m-v2-part-%02d.bin", i + 1);
    EXPECT_STREQ(table[i].path, want_path);
    EXPECT_EQ(table[i].size, kSegmentSize);
    sha256Hasher h;
    int64_t n = 0;
    GenerateSegment(i, [&](const char* d, size_t k) {
      h.Update(d, k);
      whole.Update(d, k);
      n += static_cast<int64_t>(k);
    });
    EXPECT_EQ(n, table[i].size);
    std::string got = h.HexDigest();
    EXPECT_EQ(got, table[i].sha256);
    digests.insert(got);
    sum += n;
  }
  EXPECT_EQ(digests.size(), table.size()) << "segments must differ from each other";
  EXPECT_EQ(sum, kSegmentTotal);
  EXPECT_EQ(whole.HexDigest(), kSegmentContentSHA256);
}

TEST(TestFiles, ContentFollowsDocumentedBlockRule) {
  struct Case {
    std::string label;
    int64_t offset;
    size_t n;
  };
  const std::vector<Case> cases = {
      {kTestFileLabel, 0, 32},
      {kTestFileLabel, 5, 100},           // starts and ends inside blocks
      {kTestFileLabel, 8388608 - 40, 40},  // the file's tail
      {kSegmentContentLabel, 4194304 - 7, 19},  // across the segment 1/2 border
      {kSegmentContentLabel, 33554432 - 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " @" + std::to_string(c.offset));
    std::string want;
    // Gathers whole blocks, starting with the one that holds the offset, until they cover the
    // range. Offset 5 with n 100 needs 105 bytes, so blocks 0 to 3 give 128, of which bytes 5 to
    // 104 are kept.
    for (int64_t b = c.offset / 32; static_cast<int64_t>(want.size()) < (c.offset % 32) + static_cast<int64_t>(c.n); b++) {
      want += ReferenceBlock(c.label, b);
    }
    want = want.substr(static_cast<size_t>(c.offset % 32), c.n);
    std::string got(c.n, '\0');
    GenerateContent(c.label, c.offset, got.data(), c.n);
    EXPECT_EQ(got, want);
  }

  // The streamed segment 2 starts exactly 4 MiB into the segmented content.
  std::string first;
  GenerateSegment(1, [&](const char* d, size_t n) {
    // Keeps the start of the first piece only; later pieces find `first` filled.
    if (first.empty()) first.assign(d, std::min<size_t>(n, 64));
  });
  std::string direct(64, '\0');
  GenerateContent(kSegmentContentLabel, kSegmentSize, direct.data(), direct.size());
  EXPECT_EQ(first, direct);
}

TEST(TestFiles, ContentCheckJudgesAnyPrefixFromAnyOffset) {
  // A segment's bytes from an odd offset, fed in odd pieces larger and
  // smaller than the checker's own buffer, match; one changed byte anywhere
  // in them is caught and stays caught.
  const int64_t from = kSegmentSize * 3 + 17;
  std::string bytes(10000, '\0');
  GenerateContent(kSegmentContentLabel, from, bytes.data(), bytes.size());
  // -1 leaves the bytes intact as the matching case. The others hit the first byte, both sides of
  // the 4096 mark, and the last byte.
  for (const long flip : {-1L, 0L, 4095L, 4096L, 9999L}) {
    SCOPED_TRACE(flip);
    std::string got = bytes;
    if (flip >= 0) got[static_cast<size_t>(flip)] ^= 1;
    contentCheck check(kSegmentContentLabel, from);
    size_t at = 0;
    // The pieces add up to 10,000 and start at 0, 1, 32 and 5032. A flip at byte 0 spoils the
    // one-byte piece, so the three matching pieces after it must not restore ok().
    for (const size_t piece : {1UL, 31UL, 5000UL, 4968UL}) {
      check.Write(got.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(at, got.size());
    EXPECT_EQ(check.ok(), flip < 0);
  }
  // Another label's bytes, or the right bytes at the wrong offset, differ.
  contentCheck other(kTestFileLabel, from);
  EXPECT_FALSE(other.Write(bytes.data(), 64));
  contentCheck shifted(kSegmentContentLabel, from + 1);
  EXPECT_FALSE(shifted.Write(bytes.data(), 64));
}

TEST(TestFiles, UnknownPathsAndIndexesProduceNothing) {
  int calls = 0;
  auto count = [&](const char*, size_t) { calls++; };
  GenerateSegment(-1, count);
  // One past the last valid index, 7.
  GenerateSegment(8, count);
  EXPECT_FALSE(GenerateDeploymentFile("/files/speed-test-32m-v2-part-09.bin", count));
  // The test file's path without its leading '/': lookup wants an exact match.
  EXPECT_FALSE(GenerateDeploymentFile("files/speed-test-8m-v1.bin", count));
  EXPECT_EQ(calls, 0);

  auto files = DeploymentFiles();
  EXPECT_EQ(files[0].path, kTestFilePath);
  EXPECT_EQ(files[0].sha256, kTestFileSHA256);
  for (size_t i = 1; i < files.size(); i++) {
    // Slot 0 holds the test file, which shifts the segments up by one.
    EXPECT_EQ(files[i].path, SegmentTable()[i - 1].path);
  }
}

class WriteDeploymentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = MakeTempDir("velquist-testfiles-");
    // Comes before dir_ is set, so after a failure dir_ is empty and TearDown has nothing to
    // remove.
    ASSERT_FALSE(dir.empty());
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(WriteDeploymentFilesTest, WritesNineVerifiedFilesAndNoTemporaries) {
  // "site" does not exist yet, so the writer has to create both it and "files".
  Error err = WriteDeploymentFiles((dir_ / "site").string());
  ASSERT_FALSE(err) << err.message();
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "site" / "files")) {
    // A leftover temporary ends in ".bin.tmp", whose extension is ".tmp", and would fail here.
    EXPECT_EQ(e.path().extension(), ".bin") << e.path();
    entries++;
  }
  EXPECT_EQ(entries, 9);
  for (const auto& f : DeploymentFiles()) {
    SCOPED_TRACE(f.path);
    int64_t size = 0;
    // The leading '/' has to go: joining an absolute path would discard the directory on the left.
    EXPECT_EQ(HashFile(dir_ / "site" / f.path.substr(1), &size), f.sha256);
    EXPECT_EQ(size, f.size);
  }
}

TEST_F(WriteDeploymentFilesTest, ReportsErrorWhenDirectoryCannotBeMade) {
  // The unnamed stream closes at the end of this statement, so a regular file is in place where
  // the writer needs a directory.
  std::ofstream(dir_ / "plainfile") << "x";
  Error err = WriteDeploymentFiles((dir_ / "plainfile").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("plainfile"), std::string::npos) << err.message();
}

TEST_F(WriteDeploymentFilesTest, ExistingTargetThatIsADirectoryFailsWithoutPartialFile) {
  // A directory squatting on the final name makes the rename fail; the
  // temporary must be cleaned up and nothing else is left half-written.
  std::filesystem::create_directories(dir_ / "files" / "speed-test-8m-v1.bin" / "x");
  // The test file is first in the list, so the run fails on its rename before any segment is
  // written.
  Error err = WriteDeploymentFiles(dir_.string());
  ASSERT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "files" / "speed-test-8m-v1.bin.tmp"));
}

}  // namespace
}  // namespace velquist::probe
