// The range sample probe: the first part of an arbitrary target through one
// pinned connection, timed and hashed so samples of several edges can be
// compared by the caller. Whatever the server does with the range, what it
// sends is a say on what the file holds: a short file comes whole, a server
// without ranges sends the file from its start, an empty file is a 416.
#include <chrono>
#include <string_view>

#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::probe {

namespace {

constexpr int64_t kDefaultSampleBytes = 1048576;
constexpr auto kRangeLimit = std::chrono::seconds(45);

int64_t sampleLength(int64_t asked) { return asked > 0 ? asked : kDefaultSampleBytes; }

void recordSampleHead(Result* r, const bulkResponse& head) {
  recordHead(r, head);
  r->CacheTotal = 1;
  r->CacheHits = isCacheHit(r->CacheStatus) ? 1 : 0;
}

// Where the sample's bytes go as they arrive, in order: its digest, the
// caller's sink and progress.
struct sampleFeed {
  sha256Hasher hash;
  int64_t got = 0;
  progressWriter pw;
  const std::function<void(const char*, size_t)>* sink = nullptr;
  void Take(const char* data, size_t n) {
    if (n == 0) return;
    hash.Update(data, n);
    got += static_cast<int64_t>(n);
    if (*sink) (*sink)(data, n);
    if (pw.fn) pw.Write(data, n);
  }
};

}  // namespace

Result ProbeRangeCandidate(const Context& ctx, const std::string& url, const std::string& edge_ip,
                           const std::string& source, int64_t sample_len, const ProgressFunc& progress,
                           const std::function<void(const char*, size_t)>& sink, std::shared_ptr<EdgeLink> link) {
  const int64_t asked = sampleLength(sample_len);
  Result r;
  r.IP = edge_ip;
  r.Source = source;
  if (auto [target, err] = parsePinTarget(url, edge_ip); err) {
    r.Err = err;
    return r;
  }
  if (!link) link = std::make_shared<EdgeLink>(url, edge_ip);
  linkConn conn = link->Take();

  const Clock::time_point start = Clock::now();
  // The hooks run on this thread while the request is driven.
  Request req;
  req.url = url;
  req.headers = {{"Range", Sprintf("bytes=0-%d", asked - 1)}, {"Accept-Encoding", "identity"}};
  req.trace = timingTrace(&r, start);
  req.overall_limit = kRangeLimit;

  // How much of the body is the sample, and whether that is the whole file
  // (known from the head), or may be (a body of unknown length).
  int64_t want = asked;
  bool whole = false;
  bool open_end = false;
  bool answered = false;
  Error refused;  // the head's own verdict
  sampleFeed feed;
  feed.pw = progressWriter{0, 0, progress};
  feed.sink = &sink;
  auto judge = [&](const bulkResponse& head) -> Error {
    answered = true;
    recordSampleHead(&r, head);
    const std::string range = HeaderGet(head.Headers, "Content-Range");
    if (head.StatusCode == 206) {
      int64_t first = 0, last = 0, total = 0;
      const bool parsed = parseContentRange(range, &first, &last, &total);
      want = parsed ? std::min(asked, total) : asked;
      if (!parsed || first != 0 || last != want - 1) {
        return Errorf("抽样范围不一致：请求 bytes=0-%d，响应 Content-Range %q", asked - 1, range);
      }
      whole = total <= asked;
      if (head.ContentLength >= 0 && head.ContentLength != want) {
        return Errorf("抽样长度不一致：%d/%d", head.ContentLength, want);
      }
    } else if (head.StatusCode == 200) {
      if (head.ContentLength >= 0) {
        want = std::min(asked, head.ContentLength);
        whole = head.ContentLength <= asked;
      } else {
        open_end = true;
      }
    } else if (head.StatusCode == 416 && emptyFileRange(range)) {
      want = 0;
      whole = true;
    } else {
      return Errorf("目标不支持 Range 抽样（HTTP %d）", head.StatusCode);
    }
    feed.pw.total = want;
    return Error();
  };
  auto check = [&](const bulkResponse& head) {
    refused = judge(head);
    return refused;
  };
  // Exactly the sample, and one byte more when its length is open: that
  // byte says whether the body went on past it.
  std::string beyond;
  auto take = [&](const char* data, size_t n) {
    const size_t mine = static_cast<size_t>(std::clamp<int64_t>(want - feed.got, 0, static_cast<int64_t>(n)));
    feed.Take(data, mine);
    if (mine < n) beyond.assign(data + mine, n - mine);
    return Error();
  };
  const Clock::time_point sent = Clock::now();
  auto [n, err] = conn.Get(ctx, req, check, take, want + (open_end ? 1 : 0));
  (void)n;
  r.Bytes = feed.got;
  r.Duration = Clock::now() - sent;
  // A body that went on past the sample: what was asked for is in.
  if (err.Is(ErrBodyTooLong()) || (!err && !beyond.empty())) {
    err = Error();
    if (open_end) whole = false;
  } else if (open_end && !err) {
    // A body of unknown length that ends before the sample, or right at its
    // end, is the whole file: the same file served with a length or a range
    // says so, and the two must agree.
    whole = true;
  }
  if (err && !answered) {
    r.Err = Errorf("目标抽样: %w", err);
    return r;
  }
  if (refused) {
    r.Err = refused;
    return r;
  }
  if (err) {
    r.Err = Errorf("读取目标抽样: %w", err);
    return r;
  }
  if (feed.got < want) {
    r.Err = Errorf("读取目标抽样: %w", ErrEOF());
    return r;
  }
  r.BytesPerSec = Seconds(r.Duration) > 0 ? static_cast<double>(r.Bytes) / Seconds(r.Duration) : 0;
  r.Digest = feed.hash.HexDigest();
  r.HashOK = true;
  r.Whole = whole;
  return r;
}

struct rangeSample::state {
  bool continues = false;
  bool whole = false;
  int64_t want = 0;     // the sample's length, once the head told the file's size
  int64_t fromHealth = 0;  // of it, the bytes the health answer holds
  bulkResponse head;    // the health answer's
  std::string got;      // the health answer's body
  linkConn::Stream rest = 0;
  bool restAnswered = false;
  bulkResponse restHead;
  Error restRefused;
  std::string early;    // the rest's bytes that came while the health probe drove
  sampleFeed* feed = nullptr;  // where the rest's bytes go once the sample drives
  std::function<void()>* lead = nullptr;  // feeds the health answer's bytes first, once
  linkConn* conn = nullptr;    // the sample's, while it drives
  std::function<void(linkConn&, const bulkResponse&, int64_t)> nearEnd;
  Clock::time_point start;
  // Calls nearEnd once what is left of the sample would come within about
  // two round trips (what a chunk asks ahead by, or 512 KiB).
  void WatchEnd() {
    if (!nearEnd || !conn || !feed) return;
    const int64_t left = want - feed->got;
    const double rate = RateOver(feed->got, Clock::now() - start);
    const double window = std::max(512.0 * 1024, 2 * rate * Seconds(conn->RoundTrip()));
    if (static_cast<double>(left) > window) return;
    auto fire = std::move(nearEnd);
    nearEnd = nullptr;
    fire(*conn, head, want);
  }
};

rangeSample::rangeSample(const Context& ctx, std::string url, int64_t sample_len)
    : ctx_(WithCancel(ctx)),
      url_(std::move(url)),
      asked_(sampleLength(sample_len)),
      start_(Clock::now()),
      st_(std::make_shared<state>()) {}

rangeSample::~rangeSample() { ctx_.Cancel(); }

void rangeSample::Cancel() { ctx_.Cancel(); }

bool rangeSample::Continues() const { return st_->continues; }

int64_t rangeSample::Held() const { return st_->rest ? st_->fromHealth : 0; }

void rangeSample::Body(const char* data, size_t n) { st_->got.append(data, n); }

void rangeSample::AtHead(linkConn& conn, const bulkResponse& head) {
  state& st = *st_;
  st.head = head;
  const std::string range = HeaderGet(head.Headers, "Content-Range");
  if (head.StatusCode == 416 && emptyFileRange(range)) {
    st.continues = st.whole = true;
    return;
  }
  int64_t first = 0, last = 0, total = 0;
  // Anything but a plain range answer from the start is for a sample of its
  // own to judge.
  if (head.StatusCode != 206 || !parseContentRange(range, &first, &last, &total) || first != 0) return;
  st.want = std::min(asked_, total);
  st.whole = total <= asked_;
  st.fromHealth = std::min(last + 1, st.want);
  st.continues = true;
  if (st.want <= st.fromHealth) return;

  const int64_t from = last + 1;
  Request req;
  req.url = url_;
  req.headers = {{"Range", Sprintf("bytes=%d-%d", from, st.want - 1)}, {"Accept-Encoding", "identity"}};
  req.overall_limit = kRangeLimit;
  const std::string etag = HeaderGet(head.Headers, "ETag");
  const std::string modified = HeaderGet(head.Headers, "Last-Modified");
  auto shared = st_;
  const int64_t asked = asked_;
  auto check = [shared, from, total, etag, modified, asked](const bulkResponse& h) -> Error {
    state& s = *shared;
    s.restAnswered = true;
    s.restHead = h;
    const std::string got = HeaderGet(h.Headers, "Content-Range");
    int64_t f = 0, l = 0, t = 0;
    if (h.StatusCode != 206) {
      s.restRefused = Errorf("目标不支持 Range 抽样（HTTP %d）", h.StatusCode);
    } else if (!parseContentRange(got, &f, &l, &t) || f != from || l != s.want - 1 || t != total) {
      s.restRefused = Errorf("抽样范围不一致：请求 bytes=0-%d，响应 Content-Range %q", asked - 1, got);
    } else if (h.ContentLength >= 0 && h.ContentLength != s.want - from) {
      s.restRefused = Errorf("抽样长度不一致：%d/%d", h.ContentLength, s.want - from);
    } else if (HeaderGet(h.Headers, "ETag") != etag) {
      // The two answers are of two versions of the file.
      s.restRefused = Errorf("文件已在服务器上改变：ETag 为 %q，原为 %q", HeaderGet(h.Headers, "ETag"), etag);
    } else if (HeaderGet(h.Headers, "Last-Modified") != modified) {
      s.restRefused = Errorf("文件已在服务器上改变：Last-Modified 为 %q，原为 %q",
                             HeaderGet(h.Headers, "Last-Modified"), modified);
    }
    return s.restRefused;
  };
  auto sink = [shared](const char* data, size_t n) {
    if (shared->feed) {
      if (shared->lead) (*shared->lead)();
      shared->feed->Take(data, n);
      shared->WatchEnd();
    } else {
      shared->early.append(data, n);
    }
    return Error();
  };
  st.rest = conn.Start(ctx_, req, check, sink, st.want - from);
}

void rangeSample::NearEnd(std::function<void(linkConn&, const bulkResponse&, int64_t)> ahead) {
  st_->nearEnd = std::move(ahead);
}

void rangeSample::Drop(linkConn& conn) {
  if (st_->rest) conn.Drop(st_->rest);
  st_->rest = 0;
}

Result rangeSample::Finish(linkConn& conn, const Result& health, const ProgressFunc& progress,
                           const std::function<void(const char*, size_t)>& sink) {
  state& st = *st_;
  Result r;
  r.IP = health.IP;
  r.Source = health.Source;
  r.Connect = health.Connect;
  r.TLS = health.TLS;
  r.TTFB = health.TTFB;
  recordSampleHead(&r, st.head);
  sampleFeed feed;
  feed.pw = progressWriter{0, st.want, progress};
  feed.sink = &sink;
  auto done = [&](Error err) {
    r.Bytes = feed.got;
    r.Duration = Clock::now() - start_;
    if (err) {
      r.Err = err;
      return r;
    }
    r.BytesPerSec = Seconds(r.Duration) > 0 ? static_cast<double>(r.Bytes) / Seconds(r.Duration) : 0;
    r.Digest = feed.hash.HexDigest();
    r.HashOK = true;
    r.Whole = st.whole;
    return r;
  };
  const auto from_health = static_cast<size_t>(std::min<int64_t>(st.fromHealth, static_cast<int64_t>(st.got.size())));
  if (static_cast<int64_t>(from_health) < st.fromHealth) {
    feed.Take(st.got.data(), from_health);
    return done(Errorf("读取目标抽样: %w", ErrEOF()));
  }
  if (!st.rest) {
    feed.Take(st.got.data(), from_health);
    return done(Error());
  }
  // The health answer's bytes go on with the first bytes of the rest: a
  // sample is judged by the pace of what it still waits for, and the wait
  // for the rest's first byte is its own.
  bool led = false;
  std::function<void()> lead = [&] {
    if (led) return;
    led = true;
    feed.Take(st.got.data(), from_health);
  };
  if (!st.early.empty()) {
    lead();
    feed.Take(st.early.data(), st.early.size());
    st.early.clear();
  }
  st.feed = &feed;
  st.lead = &lead;
  st.conn = &conn;
  st.start = start_;
  auto [n, err] = conn.Finish(st.rest);
  (void)n;
  st.feed = nullptr;
  st.lead = nullptr;
  st.conn = nullptr;
  st.rest = 0;
  lead();
  if (st.restAnswered) recordSampleHead(&r, st.restHead);
  if (st.restRefused) return done(st.restRefused);
  if (err && !st.restAnswered) return done(Errorf("目标抽样: %w", err));
  if (err) return done(Errorf("读取目标抽样: %w", err));
  if (feed.got < st.want) return done(Errorf("读取目标抽样: %w", ErrEOF()));
  return done(Error());
}

}  // namespace velquist::probe
