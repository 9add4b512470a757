// The deployment site's test files: paths, sizes, expected digests, and the
// generator that produces their bytes.
//
// Content algorithm (deterministic and incompressible): a content with label L
// is the concatenation of the blocks B(0), B(1), B(2), ... where
//
//   B(i) = SHA-256(L || "|" || decimal(i))      (32 bytes each)
//
// and decimal(i) is i in base 10 without sign or leading zeros. For example
// the first 32 bytes of the 8 MiB file are SHA-256("velquist-speed-test-8m-v1|0").
//
//   - "/files/speed-test-8m-v1.bin" is the first 8,388,608 bytes of the content
//     with label "velquist-speed-test-8m-v1".
//   - The 32 MiB segmented content is the first 33,554,432 bytes of the content
//     with label "velquist-speed-test-32m-v2"; segment N (1..8),
//     "/files/speed-test-32m-v2-part-0N.bin", is its bytes
//     [(N-1)*4 MiB, N*4 MiB).
//
// The digests below are the SHA-256 of exactly those bytes; a site serving
// anything else fails every baseline and concurrent measurement. To check a
// published copy: sha256sum files/*.bin and compare with these values.
#ifndef VELQUIST_PROBE_TESTFILES_H_
#define VELQUIST_PROBE_TESTFILES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velquist::probe {

inline constexpr const char* kTestFilePath = "/files/speed-test-8m-v1.bin";
inline constexpr int64_t kTestFileSize = 8388608;
inline constexpr const char* kTestFileSHA256 =
    "15c56f963d69d64d4d3b88c19cd58675300b6a0238ff4966cf7587a7601938c0";
inline constexpr const char* kTestFileLabel = "velquist-speed-test-8m-v1";

inline constexpr int64_t kSegmentSize = 4194304;
inline constexpr int64_t kSegmentTotal = 33554432;
inline constexpr const char* kSegmentContentSHA256 =
    "905e4c177989bd2403c97dca65cd43f3606ff5a2d9c952a10e09b16660a9a3dd";
inline constexpr const char* kSegmentContentLabel = "velquist-speed-test-32m-v2";

// One row of the segment table.
struct SegmentFile {
  const char* path;    // absolute path on the deployment site
  int64_t size;        // bytes
  const char* sha256;  // 64 lowercase hex characters
};

// The eight segment files, segment 1 first.
const std::array<SegmentFile, 8>& SegmentTable();

// Receives consecutive pieces of generated content. A piece is valid only
// during the call.
using ChunkSink = std::function<void(const char* data, size_t n)>;

// Writes bytes [offset, offset+n) of the content with `label` into `out`.
// Any offset works; cost is proportional to n (plus one block).
void GenerateContent(std::string_view label, int64_t offset, char* out, size_t n);

// The SHA-256 (64 lowercase hexadecimal characters) of bytes
// [offset, offset+n) of the content with `label`: what a transfer of that
// content cut after n bytes must hash to, so it can be judged on what it
// delivered. Generated through a fixed buffer; the cost is in n.
std::string ContentDigest(std::string_view label, int64_t offset, int64_t n);

// Streams the 8 MiB test file, in order, through a fixed buffer.
void GenerateTestFile(const ChunkSink& sink);
// Streams segment `index0` (0-based, 0..7) through a fixed buffer. An index
// outside the table produces nothing.
void GenerateSegment(int index0, const ChunkSink& sink);

// The deployment files as served: the test file first, then the segments.
struct DeploymentFile {
  std::string path;  // e.g. "/files/speed-test-8m-v1.bin"
  int64_t size;
  std::string sha256;
};
std::array<DeploymentFile, 9> DeploymentFiles();
// Streams the deployment file with `path`; false (and nothing written) for
// a path that is not one of the nine.
bool GenerateDeploymentFile(std::string_view path, const ChunkSink& sink);

// Writes the nine files under `dir` (dir/files/speed-test-8m-v1.bin, ...),
// creating dir/files as needed. Each file is written to a temporary name in
// the same directory and renamed into place, so a failure never leaves a
// partial file under a final name.
Error WriteDeploymentFiles(const std::string& dir);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_TESTFILES_H_
