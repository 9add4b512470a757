// Speed history: per site host, the edge addresses that passed a speed test,
// fastest first, kept in "history.json" under the per-user cache directory.
// Reading never fails: a missing or broken file is no history.
#ifndef VELQUIST_PROBE_HISTORY_H_
#define VELQUIST_PROBE_HISTORY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/probe/probe.h"

namespace velquist::probe {

using WallClock = std::chrono::system_clock;

// The full path of the history file, or empty text when the system gives no
// per-user cache directory (then nothing is read or saved).
std::string historyPath();

// The host's remembered addresses saved less than 30 days (720 hours) ago
// that parse as IP addresses, in stored order. Empty when there are none, or
// the file is missing, is not a regular file of at most 8 MiB, or does not
// decode.
std::vector<std::string> HistoricalIPs(const std::string& host);

// Replaces the host's list by the passing results (no Err, HashOK), at most
// 16, fastest first, each stamped with the current time, and replaces the
// file whole (a new file renamed over the old one); other hosts' lists are
// kept as read. A missing or unreadable file is replaced. Errors: creating
// the directory, encoding, writing.
Error SaveHistory(const std::string& host, const std::vector<Result>& results);

// An instant (seconds and nanoseconds since 1970 UTC) and the UTC offset it
// is written with. The default is 0001-01-01T00:00:00Z, what a missing
// "last_success" reads as.
struct historyTime {
  int64_t unix_sec = -62135596800;
  int32_t nsec = 0;
  int32_t offset_sec = 0;
  bool operator==(const historyTime&) const = default;
};

struct historyEntry {
  std::string IP;
  double BytesPerSec = 0;
  historyTime LastSuccess;
  bool operator==(const historyEntry&) const = default;
};

// Host name to its entries; std::map keeps the names in byte order, which is
// the order the file lists them in.
using historyFile = std::map<std::string, std::vector<historyEntry>>;

// `t` with the local zone's offset at that instant.
historyTime localHistoryTime(WallClock::time_point t);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and "Z"
// for a zero offset. Fails for years outside 0..9999.
std::pair<std::string, Error> formatRFC3339(const historyTime& t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; the offset is kept.
std::optional<historyTime> parseRFC3339(std::string_view text);

// Decodes `text` into `out` (which it clears first). Returns false when the
// text is not a valid history file; `out` then holds the hosts decoded
// before the fault (none when the text is not JSON). Neither a speed beyond
// the range of a double (it reads as 0) nor invalid UTF-8 (it reads as
// U+FFFD) is a fault.
bool decodeHistory(std::string_view text, historyFile* out);
// The file's text without the final newline. Fails for speeds that are not
// finite and for times that RFC 3339 cannot express.
std::pair<std::string, Error> encodeHistory(const historyFile& f);

// HistoricalIPs reading `path` with `now` as the current time.
std::vector<std::string> historicalIPsAt(const std::string& path, const std::string& host,
                                         WallClock::time_point now);
// SaveHistory writing `path`; `now` is read once per saved entry.
Error saveHistoryAt(const std::string& path, const std::string& host,
                    const std::vector<Result>& results,
                    const std::function<WallClock::time_point()>& now);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_HISTORY_H_
