// What the download tests against the local edge farm share: a fixture
// with a temporary directory and a farm, the farm's generated content, and
// a recorder of progress reports and status lines.
#ifndef VELQUIST_DOWNLOAD_DOWNLOAD_FARM_FIXTURE_H_
#define VELQUIST_DOWNLOAD_DOWNLOAD_FARM_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/crc32c.h"
#include "internal/base/sha256.h"
#include "internal/download/download_internal.h"
#include "tools/edgefarm/child_process.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::download::farmtest {

namespace fs = std::filesystem;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using nlohmann::json;

constexpr int64_t k16M = 16 * kMiB;
constexpr int64_t k10M = 10 * kMiB;

// The farm's /gen/<N>.bin content.
inline std::string genBytes(int64_t from, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = edgefarm::GenByte(from + i);
  return s;
}

inline std::string genPath(int64_t size) { return "/gen/" + std::to_string(size) + ".bin"; }

// `st` with the checksum of each done chunk of `bytes` (the partial file's
// content), as the run that wrote them would have recorded it.
inline resumeState summed(resumeState st, const std::string& bytes) {
  st.Sums.assign(st.Done.size(), "");
  for (size_t k = 0; k < st.Done.size(); ++k) {
    const size_t first = k * static_cast<size_t>(st.ChunkSize);
    if (st.Done[k] && first < bytes.size()) {
      st.Sums[k] = chunkSum(Crc32c(0, bytes.data() + first, std::min<size_t>(st.ChunkSize, bytes.size() - first)));
    }
  }
  return st;
}

// Hex SHA-256 of /gen/<size>.bin in the second version an edge serves after
// a change (v2after=K).
inline std::string genDigestV2(int64_t size) {
  sha256Hasher h;
  std::string buf;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    buf = genBytes(off, std::min<int64_t>(kMiB, size - off));
    for (char& c : buf) c = edgefarm::SecondVersionByte(c);
    h.Update(buf.data(), buf.size());
  }
  return h.HexDigest();
}

// Short pauses and stall limit, so failures are quick to provoke.
// Short pauses and stalls; and each chunk asked for whole (with fewer
// chunks than workers, as many ranges as workers), so that the tests of
// retries and failures can name each chunk's requests.
inline limits quickLimits() {
  limits l;
  l.retryPause = std::chrono::milliseconds(20);
  l.stall = std::chrono::milliseconds(700);
  l.speed.rangesPerWorker = 1;
  return l;
}

struct recorder {
  std::mutex mu;
  std::vector<Progress> reports;
  std::vector<std::string> statuses;
  void attach(Options* o) {
    o->Progress = [this](const Progress& p) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(p);
    };
    o->Status = [this](const std::string& s) { statuses.push_back(s); };
  }
  int64_t maxDownloaded() {
    int64_t m = 0;
    for (const auto& p : reports) m = std::max(m, p.Downloaded);
    return m;
  }
};

class DownloadFarmTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velquist-dlfarm-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    out_ = (dir_ / "out.bin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a farm with `edges` (on `port`, or a free one); the tests' client
  // trusts its CA.
  void start(const std::vector<std::string>& edges, int port = 0) {
    farm_ = std::make_unique<FarmProcess>(FarmOptions{.edges = edges, .deploy = false, .port = port});
    ASSERT_TRUE(farm_->ok()) << farm_->error();
    edgefarm::SetTrustedCA(farm_->ca_file());
  }

  // A fresh directory and a new farm, for each case of a table.
  void restart(const std::vector<std::string>& edges) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start(edges);
  }

  Options options(int64_t size, std::vector<std::string> edges) {
    Options o;
    o.URL = farm_->URL(genPath(size));
    o.Output = out_;
    o.Candidates = std::move(edges);
    return o;
  }

  // Range requests for the file (the metadata probe's "bytes=0-0" left out),
  // in the order the farm logged them.
  std::vector<json> chunkRequests() {
    std::vector<json> out;
    for (const json& r : farm_->ReadLog("request")) {
      if (r.value("range", "") != "" && r.value("range", "") != "bytes=0-0") out.push_back(r);
    }
    return out;
  }
  std::vector<json> plainGets() {
    std::vector<json> out;
    for (const json& r : farm_->ReadLog("request")) {
      if (r.value("range", "") == "") out.push_back(r);
    }
    return out;
  }

  std::string fileText(const std::string& path) { return edgefarm::ReadWholeFile(path); }

  fs::path dir_;
  std::string out_;
  std::unique_ptr<FarmProcess> farm_;
};

}  // namespace velquist::download::farmtest

#endif  // VELQUIST_DOWNLOAD_DOWNLOAD_FARM_FIXTURE_H_
