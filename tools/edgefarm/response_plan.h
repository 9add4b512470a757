// How an edge answers one request: which faults are meant for it, and the
// status, headers and body bytes of its answer once the edge's ETag mode and
// those faults have had their say. No sockets and no clock, so every fault's
// effect can be checked without a connection.
#ifndef VELQUIST_TOOLS_EDGEFARM_RESPONSE_PLAN_H_
#define VELQUIST_TOOLS_EDGEFARM_RESPONSE_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/edgefarm/content.h"
#include "tools/edgefarm/edgespec.h"

namespace velquist::edgefarm {

// What of a request the answer depends on.
struct Request {
  std::string method;                   // "GET", "HEAD", ...
  std::string path;                     // without the query
  std::string target;                   // as on the request line, query included
  std::string host;                     // the Host value (with its port, if any)
  std::optional<std::string> range;     // the Range value; nullopt: no Range
  std::optional<std::string> if_range;  // the If-Range value; nullopt: none sent
  bool keep_alive = true;
};

// True when `req` passes the fault's @PATH and ^FIRST filters. Its #COUNT is
// the caller's to keep, over the requests that pass. A silent fault matches
// no request: it holds connections before any arrives.
bool FaultMatches(const Fault& f, const Request& req);

// The ETag value the edge sends for `content`; empty when it sends none.
std::string ServedEtag(const EdgeSpec& spec, const Content& content);

// An HTTP date (IMF-fixdate) for a Unix time: "Tue, 14 Nov 2023 22:13:20 GMT".
std::string HttpDateOf(int64_t unix_sec);

// The Last-Modified value the edge sends for `content`; empty when none.
std::string ServedLastModified(const EdgeSpec& spec, const Content& content);

struct ResponsePlan {
  int status = 200;
  // In the order sent, after Date and Server.
  std::vector<std::pair<std::string, std::string>> headers;
  bool is_content = false;   // body bytes come from the content, else from `text`
  std::string text;          // the body of an answer that is not content
  int64_t first = 0;         // content offset of the body's first byte
  int64_t length = 0;        // true body length; bytes sent beyond it are surplus
  int64_t declared = 0;      // Content-Length sent; -1: none
  int64_t send = 0;          // body bytes to send (0 for HEAD)
  bool flip = false;         // body byte length/2 XOR 0x01
  int64_t flip_at = -1;      // content byte at this offset XOR 0x01; -1: none
  int64_t rate = -1;         // this answer's pace in bytes a second, 0 unpaced; -1: the edge's
  bool cut = false;          // end abruptly after `send` bytes, no close_notify
  bool close = false;        // close the connection after the answer
  bool stall_after = false;  // after `send` bytes, hold the connection silently
  int64_t trickle_from = -1; // body bytes from this one on go out one a second; -1: none

  // The value of header `name` as spelled when added; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// The body of every answer of an edge with the page fault.
inline constexpr std::string_view kPageText =
    "<!DOCTYPE html><html><body><form action=/login>Sign in</form></body></html>\n";

// Plans the answer to `req`. `content` is the object at req.path, or null
// when there is none; `faults` are the faults that apply to this request
// (a stall among them is the caller's: it never answers).
ResponsePlan PlanResponse(const EdgeSpec& spec, const Request& req, const Content* content,
                          const std::vector<const Fault*>& faults);

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_RESPONSE_PLAN_H_
