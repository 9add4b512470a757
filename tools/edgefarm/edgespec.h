// The description of one simulated edge address: where it listens, how fast
// it sends, what cache status it reports and which faults it injects.
//
// Text form: ADDR[,key=value...]
//   ADDR              127.x.y.z or ::1 (loopback only)
//   rate=BYTES        per-connection body rate in bytes per second; 0 = unlimited
//   cap=BYTES         total body rate of the edge, shared by all its connections
//                     (the limit of the path to it); 0 = unlimited
//   delay=MS          wait before sending each response's headers
//   cache=VALUE       value of the CF-Cache-Status header; "none" (the default)
//                     sends no such header
//   etag=MODE         the ETag this edge serves: strong (the default: the
//                     content's own strong tag), weak (the same tag as W/"..."),
//                     none (no ETag), or v:TEXT (the strong tag "TEXT", so two
//                     edges can serve one object under different tags)
//   lastmod=MODE      none (the default: no Last-Modified) or on (the object's
//                     modification time as Last-Modified)
//   ifrange=MODE      honour (the default) or ignore: If-Range never turns a
//                     range answer into the whole object
//   v2after=K         after K content requests to this edge, it serves every
//                     object in its second version (other bytes, tag and
//                     modification time; same size); 0: from the start
//   fault=KIND[:ARG][@PATH][^FIRST][#COUNT]   (repeatable)
//
// A fault applies to requests whose path (without query) equals PATH, or to
// every request when no PATH is given; with ^FIRST only to requests whose
// Range is one range starting at byte FIRST ("bytes=FIRST-..."); with #COUNT
// only to the first COUNT requests that reach this edge and pass those
// filters, counted per fault. redirect and rawlen take text instead of a
// number: any bytes but ',', '@', '^', '#' and line breaks. Every fault that applies to a request takes
// effect together (e.g. flip and cut). The fault `silent` acts on connections,
// not requests: it takes neither @PATH nor ^FIRST, and its #COUNT counts the
// connections it holds.
#ifndef VELQUIST_TOOLS_EDGEFARM_EDGESPEC_H_
#define VELQUIST_TOOLS_EDGEFARM_EDGESPEC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velquist::edgefarm {

enum class FaultKind {
  kStatus,     // status:CODE  answer CODE (200..599) with a short text body
  kFlip,       // flip         body byte at offset len/2 XOR 0x01; same length
  kCut,        // cut:N        full length declared; connection closed after N body bytes
  kExtra,      // extra:N      N more bytes sent and a length N larger declared
  kOverflow,   // overflow:N   true length declared, N more bytes sent, then closed
  kNoRanges,   // noranges     Range ignored: 200 with the whole file
  kShortLen,   // shortlen:N   length N smaller declared and only that much sent
  kNoLen,      // nolen        no Content-Length; body ends when the connection closes
  kGzip,       // gzip         "Content-Encoding: gzip" added; body unchanged
  kStall,      // stall        the request is read but never answered
  kStallBody,  // stallbody:N  headers and N body bytes sent, then nothing more
  kTrickle,    // trickle:N    N body bytes at the edge's pace, then one byte a second
  kSilent,     // silent       TCP accepted, TLS never answered (a black hole)
  kFlipAt,     // flipat:N     the object's byte N XOR 0x01 in every body that holds it
  kPage,       // page         every request answered 200 with a short HTML page
  kRate,       // rate:N       this answer paced at N bytes a second (0: unpaced), not the edge's rate
  // These four change only 206 answers to a satisfiable range:
  kShiftRange,  // shiftrange:N  the range N bytes later (cut at the end), named so
  kBadTotal,    // badtotal:N    Content-Range total is the size + N
  kNoCR,        // nocr          no Content-Range
  kMultiRange,  // multirange    Content-Range "bytes a-b,a-b/SIZE" (a list)
  kRedirect,    // redirect:http  302 to the same host, port and target over http://
  kRawLen,      // rawlen:TEXT    Content-Length sent as TEXT (one header per such fault)
};

struct Fault {
  FaultKind kind = FaultKind::kStatus;
  int64_t arg = 0;     // CODE or N; 0 for kinds without a number argument
  std::string value;   // TEXT of the kinds that take text (rawlen, redirect)
  std::string path;    // empty: every path
  int64_t first = -1;  // ^FIRST; -1: any request, ranged or not
  int64_t count = -1;  // -1: every matching request
  std::string text;    // the fault as written, for logs
};

enum class EtagMode {
  kStrong,  // the content's own strong tag
  kWeak,    // that tag with the weak prefix W/
  kNone,    // no ETag header
  kValue,   // the strong tag "etag_text"
};

struct EdgeSpec {
  std::string addr;        // canonical text, e.g. "127.0.0.2" or "::1"
  int64_t rate = 0;        // bytes per second per connection; 0 = unlimited
  int64_t cap = 0;         // bytes per second over all connections; 0 = unlimited
  int64_t delay_ms = 0;
  std::string cache;       // CF-Cache-Status value; empty: header absent
  EtagMode etag = EtagMode::kStrong;
  std::string etag_text;   // kValue only: the tag without quotes
  bool last_modified = false;    // lastmod=on
  bool ignore_if_range = false;  // ifrange=ignore
  int64_t v2_after = -1;         // v2after=K; -1: never
  std::vector<Fault> faults;
};

// Parses one edge description. Errors name the offending part.
Error ParseEdgeSpec(std::string_view text, EdgeSpec* out);
// Parses the value of one fault= key.
Error ParseFault(std::string_view text, Fault* out);

// The kind's name as written in a fault ("status", "stallbody", ...).
const char* FaultKindName(FaultKind kind);

}  // namespace velquist::edgefarm

#endif  // VELQUIST_TOOLS_EDGEFARM_EDGESPEC_H_
