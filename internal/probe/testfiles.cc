/*
 * Produces the bytes of the deployment files from hashed blocks and writes them to disk.
 * GenerateContent does the core work and can start at any byte offset; Stream calls it over and
 * over on one fixed buffer and hands the pieces to a sink. The test file, the segments and the
 * disk writer all go through Stream, while ContentDigest walks the same bytes into a hasher. The
 * segment table serves for both path lookup and segment offsets, so the order of its rows matters.
 */
#include "internal/probe/testfiles.h"

#include <charconv>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/sha256.h"

namespace velquist::probe {

namespace {

constexpr size_t kBlockSize = kSha256Size;  // 32
// Streaming buffer: large enough to keep the per-call overhead small, small
// enough that generating never holds a whole file.
constexpr size_t kStreamBuffer = 64 * 1024;

// Runs once per 32 bytes of output, 262,144 times for the 8 MiB file, so short labels are joined
// on the stack without an allocation. Both branches must hash identical bytes.
void Block(std::string_view label, int64_t index, unsigned char out[kBlockSize]) {
  char buf[256];
  size_t n = 0;
  // Room for the label, the '|' and 20 characters of number, the longest an int64_t can be with
  // its sign. Labels of up to 235 characters therefore fit, and to_chars cannot run out of space.
  if (label.size() + 1 + 20 <= sizeof buf) {
    std::memcpy(buf, label.data(), label.size());
    n = label.size();
    buf[n++] = '|';
    auto r = std::to_chars(buf + n, buf + sizeof buf, index);
    n = static_cast<size_t>(r.ptr - buf);
    sha256Sum(buf, n, out);
    return;
  }
  std::string s(label);
  s += '|';
  s += std::to_string(index);
  sha256Sum(s.data(), s.size(), out);
}

// The 8 MiB file reaches the sink as 128 full pieces; other sizes may end in a shorter one. With a
// size of zero or less the sink is not called.
void Stream(std::string_view label, int64_t offset, int64_t size, const ChunkSink& sink) {
  std::vector<char> buf(kStreamBuffer);
  int64_t done = 0;
  while (done < size) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, kStreamBuffer));
    // The buffer size is a multiple of 32, so a stream that starts on a block boundary hashes no
    // block twice.
    GenerateContent(label, offset + done, buf.data(), n);
    sink(buf.data(), n);
    done += static_cast<int64_t>(n);
  }
}

// `path` selects the content and `final_path` the place. Keeping the temporary beside its target
// lets the rename stay within one directory.
Error WriteOne(const std::filesystem::path& final_path, std::string_view path) {
  std::filesystem::path tmp = final_path;
  tmp += ".tmp";
  {
    // Truncation drops what an interrupted run left under this name. The enclosing block closes
    // the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return Errorf("create %s: %s", tmp.string(), std::strerror(errno));
    }
    GenerateDeploymentFile(path, [&](const char* data, size_t n) {
      // Errors are not checked per piece: a failed write leaves the stream in an error state,
      // which the test after the flush sees.
      out.write(data, static_cast<std::streamsize>(n));
    });
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return Errorf("write %s: %s", tmp.string(), std::strerror(errno));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, final_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Errorf("rename %s to %s: %s", tmp.string(), final_path.string(), ec.message());
  }
  return Error();
}

}  // namespace

// GenerateSegment adds up the sizes of the rows before the one it wants, so reordering rows
// changes which bytes a path gets.
const std::array<SegmentFile, 8>& SegmentTable() {
  static const std::array<SegmentFile, 8> table = {{
      {"/files/speed-test-32m-v2-part-01.bin", kSegmentSize,
       "8956368b582c8b712b663a79d79c79f241837cb0dd0c0ab80690526162135a78"},
      {"/files/speed-test-32m-v2-part-02.bin", kSegmentSize,
       "aee38feef2d458dd5f4684ea280132d65ba982e7ebf67c168037d557a95491fb"},
      {"/files/speed-test-32m-v2-part-03.bin", kSegmentSize,
       "8916ed6d49b0838d31e8d7972424fe959ebd605a4626b4949c2e0803ca24f233"},
      {"/files/speed-test-32m-v2-part-04.bin", kSegmentSize,
       "d52b7438b1c02551d2c9a6049685fab548222647147f24c2307a2aab4acff5e8"},
      {"/files/speed-test-32m-v2-part-05.bin", kSegmentSize,
       "78b924d373c4c5ffe17bf78f466356f9a42fd0d730dc5b27a5844ff577e98c71"},
      {"/files/speed-test-32m-v2-part-06.bin", kSegmentSize,
       "db5b15672bc01b1bd560f49e8aea9b1151bb48ad8c878acd1718a36a127fc043"},
      {"/files/speed-test-32m-v2-part-07.bin", kSegmentSize,
       "a2ecd4bf0b8b427f110f24220a502f4ec31d1294a165973de91e9129bc866821"},
      {"/files/speed-test-32m-v2-part-08.bin", kSegmentSize,
       "7e7fda91cf1468aab43565a93ef4ba2c3e8ffca9e2b2e711d38bf35909376391"},
  }};
  return table;
}

// For offset 5 and n 100, index is 0 and skip is 5; the loop then takes 27, 32, 32 and 9 bytes
// from blocks 0 to 3.
void GenerateContent(std::string_view label, int64_t offset, char* out, size_t n) {
  unsigned char block[kBlockSize];
  int64_t index = offset / static_cast<int64_t>(kBlockSize);
  size_t skip = static_cast<size_t>(offset % static_cast<int64_t>(kBlockSize));
  size_t done = 0;
  while (done < n) {
    Block(label, index++, block);
    size_t take = std::min(kBlockSize - skip, n - done);
    std::memcpy(out + done, block + skip, take);
    done += take;
    // Only the first block can be entered midway.
    skip = 0;
  }
}

std::string ContentDigest(std::string_view label, int64_t offset, int64_t n) {
  sha256Hasher h;
  std::vector<char> buf(kStreamBuffer);
  for (int64_t done = 0; done < n;) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(buf.size())));
    GenerateContent(label, offset + done, buf.data(), take);
    h.Update(buf.data(), take);
    done += static_cast<int64_t>(take);
  }
  return h.HexDigest();
}

void GenerateTestFile(const ChunkSink& sink) {
  Stream(kTestFileLabel, 0, kTestFileSize, sink);
}

void GenerateSegment(int index0, const ChunkSink& sink) {
  const auto& table = SegmentTable();
  if (index0 < 0 || index0 >= static_cast<int>(table.size())) return;
  int64_t offset = 0;
  // Index 2 starts at 2 * 4,194,304 = 8,388,608.
  for (int i = 0; i < index0; i++) offset += table[i].size;
  Stream(kSegmentContentLabel, offset, table[index0].size, sink);
}

std::array<DeploymentFile, 9> DeploymentFiles() {
  std::array<DeploymentFile, 9> files;
  files[0] = {kTestFilePath, kTestFileSize, kTestFileSHA256};
  const auto& table = SegmentTable();
  for (size_t i = 0; i < table.size(); i++) {
    files[i + 1] = {table[i].path, table[i].size, table[i].sha256};
  }
  return files;
}

bool GenerateDeploymentFile(std::string_view path, const ChunkSink& sink) {
  if (path == kTestFilePath) {
    GenerateTestFile(sink);
    return true;
  }
  const auto& table = SegmentTable();
  for (size_t i = 0; i < table.size(); i++) {
    if (path == table[i].path) {
      GenerateSegment(static_cast<int>(i), sink);
      return true;
    }
  }
  return false;
}

Error WriteDeploymentFiles(const std::string& dir) {
  std::filesystem::path root(dir);
  std::error_code ec;
  std::filesystem::create_directories(root / "files", ec);
  if (ec) {
    return Errorf("create %s: %s", (root / "files").string(), ec.message());
  }
  for (const auto& f : DeploymentFiles()) {
    // Paths are absolute site paths; drop the leading '/' to place them under dir.
    std::filesystem::path target = root / f.path.substr(1);
    // Stops at the first failure; files already renamed into place stay there.
    if (Error err = WriteOne(target, f.path)) return err;
  }
  return Error();
}

}  // namespace velquist::probe
