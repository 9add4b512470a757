/*
 * Turns a request path into a Content, whose read function fetches bytes on demand, and a Range
 * header into byte positions. Find tries its three sources in order and fills in size, validator,
 * time and reader together, so a caller treats memory, computed bytes and files alike. Deployment
 * data is generated once and shared by later lookups, while a directory file stays open as long as
 * a copy of its reader exists. Both Range functions build on ParseRangeText, which checks the
 * syntax without knowing the object's size.
 */
#include "tools/edgefarm/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/probe/testfiles.h"

namespace velquist::edgefarm {

// Slot i belongs to entry i of DeploymentFiles(). The data is written only inside the call_once,
// so later readers need no lock.
struct ContentStore::Deployed {
  std::once_flag once;
  std::string data;
};

namespace {

bool ParseNonNegative(std::string_view s, int64_t* out) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18. from_chars accepts a minus sign,
  // hence the check on *out, and stops at the first other character, so "1x" fails the end-pointer
  // test.
  if (s.empty() || s.size() > 18) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && *out >= 0;
}

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// True for a relative path whose every segment is an ordinary name.
bool SafeRelative(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // The <= lets a trailing slash be seen: for "d/" the last pass starts at 2, the length, finds an
  // empty segment and refuses the path.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

Content SecondVersion(const Content& c) {
  Content v2;
  v2.size = c.size;
  // The quotes come off before the prefix goes on: "gen-300" in quotes becomes "v2-gen-300" in one
  // pair of quotes.
  std::string inner = c.etag.size() >= 2 ? c.etag.substr(1, c.etag.size() - 2) : c.etag;
  v2.etag = "\"v2-" + inner + "\"";
  v2.mtime = c.mtime + 3600;
  // The lambda keeps its own copy of the first reader, so the new object works after `c` is gone
  // and still holds a directory file open.
  v2.read = [first = c.read](int64_t offset, char* out, size_t n) {
    if (!first(offset, out, n)) return false;
    for (size_t i = 0; i < n; i++) out[i] = SecondVersionByte(out[i]);
    return true;
  };
  return v2;
}

ContentStore::ContentStore(bool deploy, bool gen, std::string dir)
    : deploy_(deploy), gen_(gen), deployed_(std::make_unique<std::array<Deployed, 9>>()) {
  if (!dir.empty()) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(dir, ec);
    // An unusable directory serves nothing rather than something unexpected.
    dir_ = ec ? std::string() : canon.string();
  }
}

// Defined here because destroying the array needs the full Deployed type, which the header only
// declares.
ContentStore::~ContentStore() = default;

void ContentStore::Preload() {
  if (!deploy_) return;
  Content c;
  // The Content is thrown away; what stays is the data that Find leaves in each slot.
  for (const auto& f : probe::DeploymentFiles()) Find(f.path, &c);
}

bool ContentStore::Find(std::string_view path, Content* out) {
  if (deploy_) {
    auto files = probe::DeploymentFiles();
    for (size_t i = 0; i < files.size(); i++) {
      if (path != files[i].path) continue;
      Deployed& d = (*deployed_)[i];
      // Requests arriving together for one file wait here until the first has generated it.
      std::call_once(d.once, [&] {
        d.data.reserve(static_cast<size_t>(files[i].size));
        probe::GenerateDeploymentFile(files[i].path, [&](const char* p, size_t n) { d.data.append(p, n); });
      });
      // The reader below points into the store, so a deployment Content must not outlive its
      // ContentStore.
      const std::string* data = &d.data;
      out->size = static_cast<int64_t>(data->size());
      out->etag = "\"" + files[i].sha256.substr(0, 32) + "\"";
      out->mtime = kFixedMTime;
      out->read = [data](int64_t off, char* dst, size_t n) {
        std::memcpy(dst, data->data() + off, n);
        return true;
      };
      return true;
    }
  }
  if (gen_ && path.starts_with("/gen/") && path.ends_with(".bin")) {
    int64_t n = 0;
    // The 9 is the length of "/gen/" plus ".bin": "/gen/7.bin" has 10 characters, leaving one
    // digit at position 5. A number that is malformed or too large falls through to the directory
    // lookup.
    if (ParseNonNegative(path.substr(5, path.size() - 9), &n) && n <= kMaxGenSize) {
      out->size = n;
      out->etag = "\"gen-" + std::to_string(n) + "\"";
      out->mtime = kFixedMTime;
      out->read = [](int64_t off, char* dst, size_t k) {
        for (size_t j = 0; j < k; j++) dst[j] = GenByte(off + static_cast<int64_t>(j));
        return true;
      };
      return true;
    }
  }
  if (!dir_.empty() && path.starts_with("/")) {
    std::string_view rel = path.substr(1);
    if (!SafeRelative(rel)) return false;
    std::error_code ec;
    auto canon = std::filesystem::canonical(std::filesystem::path(dir_) / std::string(rel), ec);
    if (ec) return false;
    std::string c = canon.string();
    // The added slash keeps a sibling out: with dir_ "/srv/www", the path "/srv/www2/f" would pass
    // a bare prefix test.
    if (!c.starts_with(dir_ + "/")) return false;  // a symbolic link leading outside
    int fd = ::open(c.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Checking the open descriptor rather than the path ties size, time and bytes to the same
    // file. Directories and devices are refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    // std::function copies its target, so the copies share one descriptor and the last to go
    // closes it.
    auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    uint64_t mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec);
    out->size = st.st_size;
    out->etag = "\"d-" + Hex(static_cast<uint64_t>(st.st_size)) + "-" + Hex(mtime_ns) + "\"";
    out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    out->read = [shared_fd](int64_t off, char* dst, size_t n) {
      size_t done = 0;
      while (done < n) {
        // pread leaves the file position alone, so readers sharing the descriptor do not disturb
        // each other. A result of 0 means the file has shrunk since the lookup and fails the read.
        ssize_t r = ::pread(*shared_fd, dst + done, n - done, off + static_cast<int64_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
      }
      return true;
    };
    return true;
  }
  return false;
}

namespace {

// One range of a Range value as written: first < 0 for a suffix range of
// `suffix` bytes, last < 0 for an open end.
struct RangeText {
  int64_t first = -1;
  int64_t last = -1;
  int64_t suffix = 0;
};

bool ParseRangeText(std::string_view header, RangeText* out) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view v = trim(header);
  if (!v.starts_with("bytes=")) return false;
  v = trim(v.substr(6));
  if (v.find(',') != std::string_view::npos) return false;
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
  RangeText r;
  // An empty left side makes a suffix range: "-3" sets suffix to 3 and leaves first at -1. A lone
  // "-" fails, because the number parser refuses an empty string.
  if (a.empty()) {
    if (!ParseNonNegative(b, &r.suffix)) return false;
  } else {
    if (!ParseNonNegative(a, &r.first)) return false;
    if (!b.empty() && (!ParseNonNegative(b, &r.last) || r.last < r.first)) return false;
  }
  *out = r;
  return true;
}

}  // namespace

RangeKind ParseRange(std::string_view header, int64_t size, ByteRange* out) {
  RangeText t;
  if (!ParseRangeText(header, &t)) return RangeKind::kNone;
  int64_t first = 0, last = 0;
  if (t.first < 0) {
    // An empty object has no last byte to name, so even a nonzero suffix cannot be met.
    if (t.suffix == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // A suffix of 3 on 10 bytes gives 7 to 9; a suffix of 30 gives the whole object, 0 to 9.
    first = t.suffix >= size ? 0 : size - t.suffix;
    last = size - 1;
  } else {
    // This also covers size 0, so size - 1 below is never negative. *out is written only for a
    // satisfiable range.
    if (t.first >= size) return RangeKind::kUnsatisfiable;
    first = t.first;
    last = t.last < 0 || t.last >= size ? size - 1 : t.last;
  }
  out->first = first;
  out->last = last;
  return RangeKind::kSatisfiable;
}

bool RangeStart(std::string_view header, int64_t* first) {
  RangeText t;
  if (!ParseRangeText(header, &t) || t.first < 0) return false;
  *first = t.first;
  return true;
}

}  // namespace velquist::edgefarm
