/*
 * Turns a one-line edge description, a loopback address followed by comma-separated key=value
 * settings, into an EdgeSpec, and refuses the whole line at the first error. ParseEdgeSpec splits
 * the text and sends the address to CanonicalLoopback, an etag value to ParseEtagMode and each
 * fault to ParseFault. One table, kKinds, ties a fault's spelling to its enum value and argument
 * type, and serves both ParseFault and FaultKindName. ParseFault and ParseEdgeSpec fill a local
 * object and move it to the caller last, so a failed parse leaves *out as it was.
 */
#include "tools/edgefarm/edgespec.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "internal/base/format.h"

namespace velquist::edgefarm {

namespace {

// What may follow the colon in a fault. With kNone even a bare colon is refused, so "flip:" fails
// while "flip" parses.
enum class Arg { kNone, kNumber, kText };

struct KindInfo {
  const char* name;
  FaultKind kind;
  Arg arg;
};

// A new FaultKind needs a row here: without one ParseFault rejects its name and FaultKindName
// gives "?". Names must stay distinct, since the lookup in ParseFault keeps the last match.
constexpr KindInfo kKinds[] = {
    {"status", FaultKind::kStatus, Arg::kNumber},     {"flip", FaultKind::kFlip, Arg::kNone},
    {"cut", FaultKind::kCut, Arg::kNumber},           {"extra", FaultKind::kExtra, Arg::kNumber},
    {"overflow", FaultKind::kOverflow, Arg::kNumber}, {"noranges", FaultKind::kNoRanges, Arg::kNone},
    {"shortlen", FaultKind::kShortLen, Arg::kNumber}, {"nolen", FaultKind::kNoLen, Arg::kNone},
    {"gzip", FaultKind::kGzip, Arg::kNone},           {"stall", FaultKind::kStall, Arg::kNone},
    {"stallbody", FaultKind::kStallBody, Arg::kNumber},   {"shiftrange", FaultKind::kShiftRange, Arg::kNumber},
    {"badtotal", FaultKind::kBadTotal, Arg::kNumber},     {"nocr", FaultKind::kNoCR, Arg::kNone},
    {"multirange", FaultKind::kMultiRange, Arg::kNone},   {"trickle", FaultKind::kTrickle, Arg::kNumber},
    {"silent", FaultKind::kSilent, Arg::kNone},           {"redirect", FaultKind::kRedirect, Arg::kText},
    {"rawlen", FaultKind::kRawLen, Arg::kText},           {"flipat", FaultKind::kFlipAt, Arg::kNumber},
    {"page", FaultKind::kPage, Arg::kNone},               {"rate", FaultKind::kRate, Arg::kNumber},
};

// Accepts a whole string of decimal digits that fits int64_t. from_chars stops at the first
// foreign character, so the end-pointer check is what refuses "12x"; overflow comes back in r.ec.
// *out may already be overwritten when this returns false, so callers must drop it on failure.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && *out >= 0;
}

// Stores the address in one standard spelling. inet_pton needs a terminated string, hence the
// copy, and buf is sized for the larger, IPv6 form.
Error CanonicalLoopback(std::string_view addr, std::string* out) {
  std::string a(addr);
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
    if (buf[0] != 127) return Errorf("edge address %q is not a loopback address", a);
    inet_ntop(AF_INET, buf, text, sizeof text);
    *out = text;
    return Error();
  }
  if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, kLoop6, 16) != 0) return Errorf("edge address %q is not ::1", a);
    *out = "::1";
    return Error();
  }
  return Errorf("invalid edge address %q", a);
}

// The etag= value: strong, weak, none or v:TEXT. TEXT goes between quotes in
// a header, so it is limited to visible ASCII other than '"' (and ',', which
// ends the key in an edge description anyway).
Error ParseEtagMode(std::string_view value, EdgeSpec* spec) {
  // Drops the text of an earlier etag=v:TEXT in the same description, so that a later etag=strong
  // doesn't keep it.
  spec->etag_text.clear();
  if (value == "strong") {
    spec->etag = EtagMode::kStrong;
  } else if (value == "weak") {
    spec->etag = EtagMode::kWeak;
  } else if (value == "none") {
    spec->etag = EtagMode::kNone;
  } else if (value.starts_with("v:")) {
    std::string_view t = value.substr(2);
    if (t.empty()) return Error::New("etag=v: needs a text");
    for (char c : t) {
      // Bytes above 0x7f fail whether char is signed or not: they are either negative, so below
      // 0x21, or above 0x7e.
      if (c < 0x21 || c > 0x7e || c == '"' || c == ',') {
        return Errorf("etag text %q may hold only visible ASCII other than '\"' and ','", std::string(t));
      }
    }
    spec->etag = EtagMode::kValue;
    spec->etag_text = std::string(t);
  } else {
    return Errorf("invalid etag %q (strong, weak, none or v:TEXT)", std::string(value));
  }
  return Error();
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// Grammar: KIND[:ARG][@PATH][^FIRST][#COUNT]. Suffixes are cut from the right, so their order is
// fixed. "status:503@/a^100#2" gives count 2, first 100, path "/a", then kind "status" with
// argument 503. With "#2^100" the count would be read as "2^100" and fail.
Error ParseFault(std::string_view text, Fault* out) {
  Fault f;
  f.text = std::string(text);
  std::string_view rest = text;
  if (size_t hash = rest.rfind('#'); hash != std::string_view::npos) {
    if (!ParseInt(rest.substr(hash + 1), &f.count)) {
      return Errorf("fault %q: invalid count", f.text);
    }
    rest = rest.substr(0, hash);
  }
  if (size_t caret = rest.rfind('^'); caret != std::string_view::npos) {
    if (!ParseInt(rest.substr(caret + 1), &f.first)) {
      return Errorf("fault %q: invalid range start after ^", f.text);
    }
    rest = rest.substr(0, caret);
  }
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    f.path = std::string(rest.substr(at + 1));
    if (f.path.empty() || f.path[0] != '/') return Errorf("fault %q: path must start with /", f.text);
    rest = rest.substr(0, at);
  }
  std::string_view name = rest, arg;
  bool has_arg = false;
  // The path is already gone here, so a colon inside it, as in "flip@/a:b", isn't taken for the
  // start of an argument.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    name = rest.substr(0, colon);
    arg = rest.substr(colon + 1);
    has_arg = true;
  }
  const KindInfo* info = nullptr;
  for (const auto& k : kKinds) {
    if (name == k.name) info = &k;
  }
  if (info == nullptr) return Errorf("fault %q: unknown kind %q", f.text, std::string(name));
  f.kind = info->kind;
  if (info->arg == Arg::kText) {
    // Goes into a header as it is: any bytes but a line break (a comma, '@',
    // '^' or '#' would already have ended it above).
    if (!has_arg || arg.empty() || arg.find_first_of("\r\n") != std::string_view::npos) {
      return Errorf("fault %q: needs a text argument", f.text);
    }
    f.value = std::string(arg);
    if (f.kind == FaultKind::kRedirect && f.value != "http") {
      return Errorf("fault %q: the only redirect is redirect:http", f.text);
    }
  } else if (info->arg == Arg::kNumber) {
    if (!has_arg || !ParseInt(arg, &f.arg)) return Errorf("fault %q: needs a number argument", f.text);
    if (f.kind == FaultKind::kStatus && (f.arg < 200 || f.arg > 599)) {
      return Errorf("fault %q: status must lie in 200..599", f.text);
    }
    // A shift or surplus of 0 would leave the answer right, which no test means.
    if ((f.kind == FaultKind::kShiftRange || f.kind == FaultKind::kBadTotal) && f.arg == 0) {
      return Errorf("fault %q: needs a number of at least 1", f.text);
    }
  } else if (has_arg) {
    return Errorf("fault %q: takes no argument", f.text);
  }
  // A silent edge never reads a request, so there is no path or range to pick by.
  if (f.kind == FaultKind::kSilent && (!f.path.empty() || f.first >= 0)) {
    return Errorf("fault %q: silent holds connections before any request: no @PATH or ^FIRST", f.text);
  }
  *out = std::move(f);
  return Error();
}

// A repeated fault key adds another fault, in the order written; for the other keys the last one
// wins.
Error ParseEdgeSpec(std::string_view text, EdgeSpec* out) {
  EdgeSpec spec;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    // At least one part is always pushed, which makes parts[0] valid even for empty text; that
    // then fails as an address. A trailing comma leaves an empty part, which fails for want of
    // '='.
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (Error err = CanonicalLoopback(parts[0], &spec.addr)) return err;
  for (size_t i = 1; i < parts.size(); i++) {
    std::string_view kv = parts[i];
    // Only the first '=' splits, so "cache=max-age=60" yields the value "max-age=60".
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return Errorf("edge %q: expected key=value, got %q", std::string(text), std::string(kv));
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "rate") {
      if (!ParseInt(value, &spec.rate)) return Errorf("edge %q: invalid rate", std::string(text));
    } else if (key == "cap") {
      if (!ParseInt(value, &spec.cap)) return Errorf("edge %q: invalid cap", std::string(text));
    } else if (key == "delay") {
      if (!ParseInt(value, &spec.delay_ms)) return Errorf("edge %q: invalid delay", std::string(text));
    } else if (key == "cache") {
      if (value.find_first_of("\r\n") != std::string_view::npos) return Errorf("edge %q: invalid cache value", std::string(text));
      spec.cache = value == "none" ? "" : std::string(value);
    } else if (key == "etag") {
      if (Error err = ParseEtagMode(value, &spec)) return Errorf("edge %q: %v", std::string(text), err);
    } else if (key == "lastmod") {
      if (value != "none" && value != "on") return Errorf("edge %q: invalid lastmod (none or on)", std::string(text));
      spec.last_modified = value == "on";
    } else if (key == "ifrange") {
      if (value != "honour" && value != "ignore") {
        return Errorf("edge %q: invalid ifrange (honour or ignore)", std::string(text));
      }
      spec.ignore_if_range = value == "ignore";
    } else if (key == "v2after") {
      if (!ParseInt(value, &spec.v2_after)) return Errorf("edge %q: invalid v2after", std::string(text));
    } else if (key == "fault") {
      Fault f;
      // Passed on unwrapped, because ParseFault's messages already quote the fault text; the etag
      // messages don't name the edge, so those are wrapped.
      if (Error err = ParseFault(value, &f)) return err;
      spec.faults.push_back(std::move(f));
    } else {
      return Errorf("edge %q: unknown key %q", std::string(text), std::string(key));
    }
  }
  *out = std::move(spec);
  return Error();
}

}  // namespace velquist::edgefarm
