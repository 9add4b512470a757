/*
 * Decides the complete answer to one request before any of it is sent: status, headers, body
 * length, and where the body is cut, stalled, slowed or altered. PlanResponse first settles what
 * kind of answer it is, then applies the length faults to content in a fixed order, and writes
 * Content-Length near the end from the result. The validators it sends are the same strings it
 * compares with If-Range, so a client that echoes one back gets a consistent answer. No state is
 * kept between calls.
 */
#include "tools/edgefarm/response_plan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace velquist::edgefarm {

namespace {

// a + b for non-negative values, held at the largest int64 instead of
// wrapping: fault arguments may be any size.
int64_t AddCapped(int64_t a, int64_t b) {
  // Comparing with the room left above `a` avoids computing a sum that could overflow.
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

// If-Range allows the range only under strong comparison: an entity tag
// must be the edge's current tag, and that tag must be strong; a date must be
// exactly the Last-Modified the edge sends (which, being far older than the
// answer, is strong). Anything else means the whole object.
bool IfRangeHolds(const std::optional<std::string>& if_range, const std::string& etag,
                  const std::string& last_modified) {
  if (!if_range) return true;
  // A weak tag fails here even when both sides are identical, because the served tag then starts
  // with W/ and not with a quote.
  if (if_range->starts_with('"') || if_range->starts_with("W/")) return etag.starts_with('"') && *if_range == etag;
  return !last_modified.empty() && *if_range == last_modified;
}

}  // namespace

// Tells whether a fault applies to this request. An empty path matches any path and a negative
// `first` any range. With `first` at 16384 the request must carry a Range whose start parses as
// 16384; a request without Range does not match.
bool FaultMatches(const Fault& f, const Request& req) {
  if (f.kind == FaultKind::kSilent) return false;
  if (!f.path.empty() && f.path != req.path) return false;
  if (f.first < 0) return true;
  int64_t first = 0;
  return req.range && RangeStart(*req.range, &first) && first == f.first;
}

std::string ServedEtag(const EdgeSpec& spec, const Content& content) {
  switch (spec.etag) {
    case EtagMode::kStrong: return content.etag;
    case EtagMode::kWeak: return "W/" + content.etag;
    case EtagMode::kNone: return "";
    // The configured text gets its quotes here, while content.etag is used as stored.
    case EtagMode::kValue: return "\"" + spec.etag_text + "\"";
  }
  return content.etag;
}

std::string HttpDateOf(int64_t unix_sec) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
  // the day is -1 and the second of the day 86399, giving Wed, 31 Dec 1969 23:59:59 GMT.
  int64_t day = unix_sec >= 0 ? unix_sec / 86400 : (unix_sec - 86399) / 86400;
  int64_t sod = unix_sec - day * 86400;
  year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  // Day 0 was a Thursday, so the table starts there. The double modulo keeps the index in 0 to 6
  // for negative days: -1 becomes 6, Wed.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[((day % 7) + 7) % 7],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  return buf;
}

std::string ServedLastModified(const EdgeSpec& spec, const Content& content) {
  return spec.last_modified ? HttpDateOf(content.mtime) : std::string();
}

std::optional<std::string> ResponsePlan::Header(std::string_view name) const {
  // The name must match exactly, case included, and the first of several equal names wins.
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

ResponsePlan PlanResponse(const EdgeSpec& spec, const Request& req, const Content* content,
                          const std::vector<const Fault*>& faults) {
  // Returns the first fault of a kind; further ones of that kind have no effect through this
  // lookup.
  auto has = [&](FaultKind k) -> const Fault* {
    for (const Fault* f : faults) {
      if (f->kind == k) return f;
    }
    return nullptr;
  };
  ResponsePlan p;
  auto add = [&](std::string name, std::string value) { p.headers.emplace_back(std::move(name), std::move(value)); };
  const bool head = req.method == "HEAD";
  // The order of these branches is the precedence: page, status and redirect faults win even for
  // an unknown path or a method that would otherwise get 405.
  if (has(FaultKind::kPage)) {
    p.text = std::string(kPageText);
  } else if (const Fault* forced = has(FaultKind::kStatus)) {
    p.status = static_cast<int>(forced->arg);
    p.text = "fault: status " + std::to_string(p.status) + "\n";
  } else if (has(FaultKind::kRedirect)) {
    // The same address in cleartext, where no client should ever go.
    p.status = 302;
    p.text = "fault: redirect to http\n";
    add("Location", "http://" + req.host + req.target);
  } else if (req.method != "GET" && !head) {
    p.status = 405;
    p.text = "method not allowed\n";
    add("Allow", "GET, HEAD");
  } else if (content == nullptr) {
    p.status = 404;
    p.text = "not found\n";
  } else {
    const std::string etag = ServedEtag(spec, *content);
    const std::string last_modified = ServedLastModified(spec, *content);
    const std::string size = std::to_string(content->size);
    ByteRange r;
    RangeKind kind = RangeKind::kNone;
    // If the range is not to be honoured, `kind` stays kNone and the whole object is planned.
    if (req.range && !has(FaultKind::kNoRanges) &&
        (spec.ignore_if_range || IfRangeHolds(req.if_range, etag, last_modified))) {
      kind = ParseRange(*req.range, content->size, &r);
    }
    add("Accept-Ranges", "bytes");
    if (!etag.empty()) add("ETag", etag);
    if (!last_modified.empty()) add("Last-Modified", last_modified);
    if (kind == RangeKind::kUnsatisfiable) {
      p.status = 416;
      p.text = "range not satisfiable\n";
      add("Content-Range", "bytes */" + size);
    } else if (kind == RangeKind::kNone) {
      p.is_content = true;
      p.length = content->size;
    } else {
      p.is_content = true;
      p.status = 206;
      // With a size of 1000, a range of 900-949 and a shift of 80, the start becomes 980 and the
      // end is held at 999.
      if (const Fault* shift = has(FaultKind::kShiftRange)) {
        // Moved later and cut at the object's end; a start moved past the
        // end stays on the last byte, so the answer still holds one.
        r.first = std::min(AddCapped(r.first, shift->arg), content->size - 1);
        r.last = std::min(AddCapped(r.last, shift->arg), content->size - 1);
      }
      // Taken after any shift, so the planned body starts where Content-Range says it does.
      p.first = r.first;
      p.length = r.length();
      std::string span = std::to_string(r.first) + "-" + std::to_string(r.last);
      if (has(FaultKind::kMultiRange)) span += "," + span;
      std::string total = size;
      if (const Fault* surplus = has(FaultKind::kBadTotal)) {
        total = std::to_string(AddCapped(content->size, surplus->arg));
      }
      if (!has(FaultKind::kNoCR)) add("Content-Range", "bytes " + span + "/" + total);
    }
  }
  if (!p.is_content) p.length = static_cast<int64_t>(p.text.size());
  // From here `declared` is the length the header announces and `send` the number of body bytes to
  // write. The faults below move them together or apart, each working on the result of those
  // before it.
  p.declared = p.length;
  p.send = p.length;
  if (p.is_content) {
    if (const Fault* f = has(FaultKind::kExtra)) {
      p.declared = AddCapped(p.declared, f->arg);
      p.send = p.declared;
    }
    if (const Fault* f = has(FaultKind::kShortLen)) {
      p.declared = std::max<int64_t>(0, p.declared - f->arg);
      p.send = p.declared;
    }
    if (const Fault* f = has(FaultKind::kOverflow)) {
      p.send = AddCapped(p.send, f->arg);
      // The connection must not be reused, or the surplus bytes would be read as the start of the
      // next response.
      p.close = true;
    }
    if (has(FaultKind::kNoLen)) {
      // -1 means that no length is declared, so closing the connection is what marks the end of
      // the body.
      p.declared = -1;
      p.close = true;
    }
    if (const Fault* f = has(FaultKind::kCut)) {
      // A cut beyond the planned body does not lengthen it, but the connection still closes.
      p.send = std::min(p.send, f->arg);
      p.cut = p.close = true;
    }
    if (const Fault* f = has(FaultKind::kStallBody)) {
      p.send = std::min(p.send, f->arg);
      p.stall_after = true;
    }
    if (const Fault* f = has(FaultKind::kTrickle); f && f->arg < p.send) p.trickle_from = f->arg;
    p.flip = has(FaultKind::kFlip) != nullptr;
    // The argument is an offset in the whole object. For a part starting at 16384 with 4096 bytes,
    // values from 16384 to 20479 take effect.
    if (const Fault* f = has(FaultKind::kFlipAt); f && f->arg >= p.first && f->arg < p.first + p.length) {
      p.flip_at = f->arg;
    }
    add("Content-Type", "application/octet-stream");
    if (has(FaultKind::kGzip)) add("Content-Encoding", "gzip");
  } else {
    add("Content-Type", has(FaultKind::kPage) ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
  }
  if (const Fault* f = has(FaultKind::kRate)) p.rate = f->arg;
  if (!spec.cache.empty()) add("CF-Cache-Status", spec.cache);
  // Raw lengths replace the declared one in the header only: the body is
  // still sent as planned.
  bool raw_length = false;
  // Each raw length adds its own header, so two such faults produce two Content-Length lines.
  for (const Fault* f : faults) {
    if (f->kind != FaultKind::kRawLen) continue;
    add("Content-Length", f->value);
    raw_length = true;
  }
  if (p.declared >= 0 && !raw_length) add("Content-Length", std::to_string(p.declared));
  if (!req.keep_alive) p.close = true;
  if (p.close) add("Connection", "close");
  // Done last, so that a HEAD answer keeps the headers, Content-Length included, that were planned
  // for the body it leaves out.
  if (head) p.send = 0;
  return p;
}

}  // namespace velquist::edgefarm
