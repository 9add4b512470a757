// What the farm serves: the deployment files, generated test sizes and the
// files of a directory, looked up by request path; and the Range rules.
#ifndef VELQUIST_TOOLS_EDGEFARM_CONTENT_H_
#define VELQUIST_TOOLS_EDGEFARM_CONTENT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velquist::edgefarm {

// One servable object.
struct Content {
  int64_t size = 0;
  std::string etag;  // strong validator, quotes included
  int64_t mtime = 0;  // modification time, Unix seconds
  // Copies bytes [offset, offset+n) into out; false when they cannot be read.
  // Callers keep offset+n <= size.
  std::function<bool(int64_t offset, char* out, size_t n)> read;
};

// Byte i of every /gen/<N>.bin object.
inline char GenByte(int64_t i) { return static_cast<char>((i * 31 + 7) % 251); }

// The modification time of the deployment files and /gen objects
// (2023-11-14 22:13:20 UTC): far enough in the past to be a strong validator.
inline constexpr int64_t kFixedMTime = 1700000000;

// Byte i of an object's second version is SecondVersionByte(byte i of the
// first): every byte differs, the size stays.
inline char SecondVersionByte(char b) { return static_cast<char>(b ^ 0x5a); }

// The object as it is after a change on the origin: the same size, other
// bytes, the tag "v2-<tag>" and a modification time an hour later.
Content SecondVersion(const Content& c);

// Largest N accepted in /gen/<N>.bin (64 GiB).
inline constexpr int64_t kMaxGenSize = int64_t{64} << 30;

class ContentStore {
 public:
  // deploy: the nine deployment files, generated on first use and then kept.
  // gen: /gen/<N>.bin. dir: files under that directory (empty: none).
  ContentStore(bool deploy, bool gen, std::string dir);
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // Looks `path` up (an absolute path without query). Deployment files win
  // over /gen, which wins over the directory. A directory path holding a ".."
  // segment, a backslash or NUL, or leading out of the directory through a
  // symbolic link, is not found.
  bool Find(std::string_view path, Content* out);
  // Generates the deployment files now, so the first requests are not held
  // up by it and every edge's first byte shows only its own delay.
  void Preload();

 private:
  struct Deployed;
  bool deploy_;
  bool gen_;
  std::string dir_;  // canonical, or empty
  std::unique_ptr<std::array<Deployed, 9>> deployed_;
};

// A single byte range, both ends inclusive.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t length() const { return last - first + 1; }
};

enum class RangeKind {
  kNone,           // no usable Range: serve the whole object with 200
  kSatisfiable,    // serve *out with 206
  kUnsatisfiable,  // answer 416 with "Content-Range: bytes */SIZE"
};

// Applies a Range header value to an object of `size` bytes. Only single
// "bytes=a-b", "bytes=a-" and "bytes=-n" ranges are honoured; a malformed
// value or a list of several ranges is ignored (kNone), as HTTP permits. An
// end beyond the object is cut to its last byte. A start at or beyond the
// size, or a suffix of 0 bytes, is unsatisfiable.
RangeKind ParseRange(std::string_view header, int64_t size, ByteRange* out);

// The first byte of a Range header value that is one "bytes=a-b" or
// "bytes=a-" range, whatever the object; false for anything else (a suffix
// range, a list, a malformed value).
bool RangeStart(std::string_view header, int64_t* first);

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_CONTENT_H_
