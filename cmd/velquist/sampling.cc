#include "cmd/velquist/sampling.h"

#include <algorithm>
#include <atomic>

#include "internal/base/format.h"
#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Result;

namespace {

bool good(const Result& r) { return !r.Err && r.HashOK; }

}  // namespace

bool sampleHopeless(Duration elapsed, int64_t done, int64_t total, Duration reference, Duration first_byte) {
  if (elapsed < kSampleCutFloor) return false;
  const double limit = std::max(Seconds(reference) * kSampleCutFactor, Seconds(kSampleCutFloor));
  // Without a byte the course is endless, but a late first byte is no
  // verdict before the limit itself has passed.
  if (done <= 0) return Seconds(elapsed) > limit;
  // The wait for the first byte is paid once; only the body's pace is
  // carried to the whole length.
  const double wait = std::clamp(Seconds(first_byte), 0.0, Seconds(elapsed));
  const double projected =
      wait + (Seconds(elapsed) - wait) * static_cast<double>(total) / static_cast<double>(done);
  return projected > limit;
}

std::optional<Duration> prescreenReference(const std::vector<Result>& passing, int64_t sample_bytes) {
  std::optional<Duration> best;
  for (const Result& h : passing) {
    if (h.Err || h.Bytes <= 0 || h.Duration <= Duration::zero()) continue;
    // The wait for the first byte is paid once; only the body's time grows
    // with the length.
    const Duration wait = h.TTFB > Duration::zero() && h.TTFB < h.Duration ? h.TTFB : Duration::zero();
    const auto body = static_cast<double>((h.Duration - wait).count());
    const Duration scaled =
        wait + Duration(static_cast<Duration::rep>(body * static_cast<double>(sample_bytes) / static_cast<double>(h.Bytes)));
    if (!best || scaled < *best) best = scaled;
  }
  return best;
}

bool consistentHeads(std::string_view a, bool a_whole, std::string_view b, bool b_whole) {
  const size_t n = std::min(a.size(), b.size());
  if (a.substr(0, n) != b.substr(0, n)) return false;
  // A whole file has nothing after its end.
  return !(a_whole && b.size() > a.size()) && !(b_whole && a.size() > b.size());
}

fileVote voteFile(const std::vector<Result>& samples) {
  struct group {
    download::FileInfo info;
    std::vector<std::string> ips;
  };
  std::vector<group> groups;  // in the order their first sample came
  // The samples the download may use (as validResults has them) vote.
  auto counts = [](const Result& r) { return !r.Err && r.HashOK; };
  for (const Result& r : samples) {
    if (!counts(r)) continue;
    std::optional<download::FileInfo> info = download::FileInfoFromAnswer(r.IP, r.StatusCode, r.Headers);
    if (!info) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const group& each) { return sameValidators(each.info, *info); });
    if (g == groups.end()) {
      groups.push_back({*info, {r.IP}});
    } else {
      g->ips.push_back(r.IP);
    }
  }
  fileVote out;
  if (groups.empty()) return out;
  // max_element keeps the first of equals: the earliest group wins a tie.
  auto most = std::max_element(groups.begin(), groups.end(),
                               [](const group& a, const group& b) { return a.ips.size() < b.ips.size(); });
  out.file = most->info;
  for (const Result& r : samples) {
    if (!counts(r) || std::find(most->ips.begin(), most->ips.end(), r.IP) != most->ips.end()) continue;
    if (download::FileInfoFromAnswer(r.IP, r.StatusCode, r.Headers)) out.odd.push_back(r.IP);
  }
  return out;
}

bool sameValidators(const download::FileInfo& a, const download::FileInfo& b) {
  return a.Size == b.Size && a.ETag == b.ETag && a.LastModified == b.LastModified;
}

bool sameFile(const Result& r, const download::FileInfo& file) {
  std::optional<download::FileInfo> info = download::FileInfoFromAnswer(r.IP, r.StatusCode, r.Headers);
  return info && sameValidators(*info, file);
}

bool sameLeader(const sampleTally& a, const sampleTally& b) {
  return a.leader >= 0 && b.leader >= 0 && !a.outvoted && !b.outvoted && a.whole == b.whole &&
         probe::digestEqual(a.digest, b.digest);
}

sampleTally tallySamples(const std::vector<ballot>& ballots) {
  struct group {
    size_t first;  // the earliest ballot holding it
    int votes;
  };
  auto says = [](const ballot& b) { return b.ended && (!b.head.empty() || b.whole); };
  // The same bytes as the whole file and as the start of a longer one are
  // two different files.
  auto same = [](const ballot& a, const ballot& b) {
    return a.whole == b.whole && probe::digestEqual(a.digest, b.digest);
  };
  std::vector<group> groups;
  size_t running = 0, partial = 0;
  for (size_t i = 0; i < ballots.size(); ++i) {
    const ballot& b = ballots[i];
    if (!b.ended) {
      ++running;
      continue;
    }
    if (!b.complete) {
      if (says(b)) ++partial;
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const group& g) { return same(ballots[g.first], b); });
    if (it == groups.end()) groups.push_back({i, 0});
  }
  sampleTally t;
  t.against.assign(ballots.size(), false);
  if (groups.empty()) {
    t.settled = running == 0;
    return t;
  }
  // A group's votes: its complete samples and every sample that stopped
  // early with bytes that agree with them.
  for (group& g : groups) {
    const ballot& c = ballots[g.first];
    for (const ballot& b : ballots) {
      if (says(b) && (b.complete ? same(b, c) : consistentHeads(b.head, b.whole, c.head, c.whole))) {
        ++g.votes;
      }
    }
  }
  size_t best = 0;
  int second = 0;
  for (size_t k = 1; k < groups.size(); ++k) {
    if (groups[k].votes > groups[best].votes) {
      second = groups[best].votes;
      best = k;
    } else {
      second = std::max(second, groups[k].votes);
    }
  }
  const ballot& lead = ballots[groups[best].first];
  t.leader = static_cast<int>(groups[best].first);
  t.digest = std::string(lead.digest);
  t.whole = lead.whole;
  const int votes = groups[best].votes;
  int stopped_against = 0;
  for (size_t i = 0; i < ballots.size(); ++i) {
    const ballot& b = ballots[i];
    if (b.head.empty() && !(b.ended && b.whole)) continue;
    if (b.complete ? !same(b, lead) : !consistentHeads(b.head, b.ended && b.whole, lead.head, lead.whole)) {
      t.against[i] = true;
      if (b.ended && !b.complete) ++stopped_against;
    }
  }
  t.outvoted = stopped_against > votes;
  t.tie = second == votes || stopped_against == votes;
  // Settled when the leader stays ahead even if every running sample joined
  // a rival: another content seen so far, one not seen yet (which could
  // gather at most the running samples and those that stopped early, its
  // first sample a running one), or the samples against it. A rival only
  // level with it leads when its first sample came earlier.
  const size_t lead_first = groups[best].first;
  const auto n_running = static_cast<int>(running);
  size_t first_running = ballots.size();
  for (size_t i = 0; i < ballots.size() && first_running == ballots.size(); ++i) {
    if (!ballots[i].ended) first_running = i;
  }
  auto could_lead = [&](int rival, size_t first) { return rival > votes || (rival == votes && first < lead_first); };
  bool open = could_lead(static_cast<int>(partial) + n_running, first_running) || stopped_against + n_running > votes;
  for (size_t k = 0; k < groups.size() && !open; ++k) {
    if (k != best && could_lead(groups[k].votes + n_running, groups[k].first)) open = true;
  }
  t.settled = running == 0 || !open;
  return t;
}

sampleRound::sampleRound(const Context& ctx, ui::Console& console, std::string url, size_t max_samples,
                         std::shared_ptr<probe::EdgeLinks> links)
    : ctx_(WithCancel(ctx)),
      parent_(ctx),
      console_(console),
      url_(std::move(url)),
      max_(max_samples),
      links_(std::move(links)),
      start_(Clock::now()) {}

sampleRound::~sampleRound() {
  std::vector<std::thread> threads;
  std::vector<probe::linkConn> conns;
  {
    // Samples stopped by the round's end are no news for anyone.
    std::lock_guard<std::mutex> l(mu_);
    changed_ = nullptr;
    onLate_ = nullptr;
    onSettle_ = nullptr;
    onAdd_ = nullptr;
    closed_ = true;
    threads = std::move(threads_);
    conns = std::move(conns_);
  }
  ctx_.Cancel();
  for (std::thread& t : threads) t.join();
}

std::shared_ptr<probe::rangeSample> sampleRound::Reserve() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || health_.size() + reserved_ >= max_) return nullptr;
  ++reserved_;
  return std::make_shared<probe::rangeSample>(ctx_, url_, kSampleBytes);
}

void sampleRound::AskAhead(int workers, std::string output) {
  std::lock_guard<std::mutex> l(mu_);
  aheadWorkers_ = workers;
  aheadOutput_ = std::move(output);
}

std::shared_ptr<download::Ahead> sampleRound::TakeAhead(const std::vector<std::string>& agreeing,
                                                        std::optional<Result>* joined) {
  joined->reset();
  std::shared_ptr<download::Ahead> out;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (ahead_ && !ahead_->Conn && std::find(agreeing.begin(), agreeing.end(), ahead_->IP) == agreeing.end()) {
      // Waiting is cheaper than what the download pays without the
      // request: a round trip before its first byte.
      const std::string ip = ahead_->IP;
      size_t i = 0;
      while (i < health_.size() && health_[i].IP != ip) ++i;
      const Duration rtt = links_ ? links_->For(ip)->RoundTrip() : Duration(0);
      const Clock::time_point until = Clock::now() + std::min<Duration>(2 * rtt, kAheadWaitLimit);
      while (i < health_.size() && ahead_ && !slots_[i] && !parent_.Done() && Clock::now() < until) {
        cv_.wait_until(l, std::min(until, Clock::now() + std::chrono::milliseconds(10)));
      }
      if (i < health_.size() && ahead_ && ahead_->Conn && slots_[i]) {
        const sampleTally t = tallyLocked();
        Result r = markedOneLocked(t, i);
        if (t.leader >= 0 && !t.outvoted && good(r)) *joined = std::move(r);
      }
    }
    aheadTaken_ = true;
    out = std::move(ahead_);
  }
  // Its sample still runs, or does not agree: it goes (with the stream on
  // its connection) as soon as nobody holds it.
  if (out && (!out->Conn || (!*joined && std::find(agreeing.begin(), agreeing.end(), out->IP) == agreeing.end()))) {
    return nullptr;
  }
  return out;
}

void sampleRound::Release(std::shared_ptr<probe::rangeSample> reserved, probe::linkConn conn) {
  if (!reserved) return;
  reserved->Drop(conn);
  {
    std::lock_guard<std::mutex> l(mu_);
    --reserved_;
  }
  cv_.notify_all();
}

bool sampleRound::Add(const Result& health, std::shared_ptr<probe::rangeSample> reserved, probe::linkConn conn) {
  std::function<void()> after;
  std::function<void(const Result&)> added;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (reserved) --reserved_;
    if (closed_ || health_.size() + reserved_ >= max_) {
      l.unlock();
      // What it asked for on the connection is not wanted.
      if (reserved) reserved->Drop(conn);
      return false;
    }
    const size_t i = health_.size();
    health_.push_back(health);
    conts_.push_back(std::move(reserved));
    conns_.push_back(std::move(conn));
    slots_.emplace_back();
    began_.push_back(Clock::now());
    got_.push_back(0);
    late_.push_back(false);
    told_.push_back(false);
    heads_.emplace_back();
    heads_.back().reserve(static_cast<size_t>(kSampleBytes));
    checked_.push_back(0);
    contra_.push_back(false);
    if (pending_ > 0) --pending_;
    // Until a sample is in, the fastest pre-screen's pace stands in for it.
    if (!reference_ || estimated_) {
      if (std::optional<Duration> est = prescreenReference({health}, kSampleBytes); est && (!reference_ || *est < *reference_)) {
        reference_ = est;
        estimated_ = true;
      }
    }
    threads_.emplace_back([this, i] { sample(i); });
    after = settleLocked();
    added = onAdd_;
  }
  if (after) after();
  if (added) added(health);
  cv_.notify_all();
  return true;
}

void sampleRound::WaitForFirst() {
  std::unique_lock<std::mutex> l(mu_);
  while (health_.empty() && !closed_ && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
}

void sampleRound::OnAdd(std::function<void(const Result&)> added) {
  std::vector<Result> before;
  {
    std::lock_guard<std::mutex> l(mu_);
    before = health_;
    onAdd_ = added;
  }
  for (const Result& h : before) added(h);
}

void sampleRound::Expect(size_t unfinished) {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    pending_ = std::min(unfinished, max_ - std::min(max_, health_.size()));
    known_ = true;
    after = settleLocked();
  }
  if (after) after();
  cv_.notify_all();
}

void sampleRound::Close() {
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    pending_ = 0;
    known_ = true;
    after = settleLocked();
  }
  if (after) after();
  cv_.notify_all();
}

std::vector<Result> sampleRound::Added() const {
  std::lock_guard<std::mutex> l(mu_);
  return health_;
}

void sampleRound::progress(size_t i, int64_t got) {
  int64_t sum = 0;
  size_t n = 0;
  std::string label;
  {
    std::lock_guard<std::mutex> l(mu_);
    got_[i] = got;
    // Shown for stage 3 only: once the download has begun, its own progress
    // line is the one shown.
    if (!closed_ || started_) return;
    for (int64_t g : got_) sum += g;
    n = health_.size();
    label = n == 1 ? health_[0].IP : Sprintf("%d 个入口", n);
  }
  console_.Progress(sum, kSampleBytes * static_cast<int64_t>(n), label, RateOver(sum, Clock::now() - start_));
}

void sampleRound::received(size_t i, const char* data, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  heads_[i].append(data, n);
}

void sampleRound::sample(size_t i) {
  Result h;
  Clock::time_point began;
  std::shared_ptr<probe::rangeSample> cont;
  probe::linkConn conn;
  {
    std::lock_guard<std::mutex> l(mu_);
    h = health_[i];
    began = began_[i];
    cont = std::move(conts_[i]);
    conn = std::move(conns_[i]);
  }
  // One that goes on from the pre-screen already runs under its own context.
  Context sample = cont ? cont->context() : WithCancel(ctx_);
  // A sample that goes on from its pre-screen holds that answer's bytes
  // from the start: it is judged by the pace of the rest.
  const int64_t held = cont && cont->Continues() ? cont->Held() : 0;
  std::atomic<int64_t> done{0};
  std::atomic<Duration::rep> first_byte{0};  // since `began`; 0: none yet
  std::atomic<bool> cut{false};
  Duration cut_after{0};
  Duration reference{0};
  bool estimated = false;
  std::thread watch([&] {
    // Checked a few times a second; the sample's own end ends the watch.
    while (!sample.WaitFor(std::chrono::milliseconds(100))) {
      const Duration elapsed = Clock::now() - began;
      std::optional<Duration> ref;
      bool est = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        ref = reference_;
        est = estimated_;
      }
      if (!ref || !sampleHopeless(elapsed, std::max<int64_t>(0, done.load() - held), kSampleBytes - held, *ref,
                                  Duration(first_byte.load()))) {
        continue;
      }
      {
        // A sample that already says the leader is wrong is worth its
        // wait: cut, it could not outvote a fast edge serving other bytes.
        std::lock_guard<std::mutex> l(mu_);
        if (contradictsLocked(i)) continue;
      }
      cut_after = elapsed;
      reference = *ref;
      estimated = est;
      cut.store(true);
      sample.Cancel();
      return;
    }
  });
  auto each_block = [&](int64_t got, int64_t) {
    if (got > held && first_byte.load() == 0) first_byte.store((Clock::now() - began).count());
    done.store(got);
    progress(i, got);
  };
  auto each_byte = [this, i](const char* data, size_t n) { received(i, data, n); };
  Result r;
  if (cont && cont->Continues()) {
    std::optional<int> workers;
    std::string output;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!aheadTaken_) workers = aheadWorkers_;
      output = aheadOutput_;
    }
    if (workers) {
      cont->NearEnd([this, ip = h.IP, w = *workers, output](probe::linkConn& c, const probe::bulkResponse& head,
                                                             int64_t length) {
        {
          // One sample asks: the first near its end. Once the download has
          // begun, none.
          std::lock_guard<std::mutex> l(mu_);
          if (aheadTaken_ || aheadAsked_) return;
          aheadAsked_ = true;
        }
        std::optional<download::FileInfo> info = download::FileInfoFromAnswer(ip, head.StatusCode, head.Headers);
        if (!info) return;
        std::optional<std::pair<int64_t, int64_t>> first = download::FirstRange(*info, length, w, output);
        if (!first) return;
        auto ahead = std::make_shared<download::Ahead>();
        ahead->IP = ip;
        ahead->First = first->first;
        ahead->End = first->second;
        ahead->Stream = c.Start(ctx_, download::AheadRequest(url_, *info, first->first, first->second),
                                ahead->Answer.Check(), ahead->Answer.Sink(), first->second - first->first);
        std::lock_guard<std::mutex> l(mu_);
        ahead_ = std::move(ahead);
      });
    }
    r = cont->Finish(conn, h, each_block, each_byte);
  } else {
    if (cont) cont->Drop(conn);
    // Given back first, so the sample's own request finds it.
    conn = probe::linkConn();
    r = probe::ProbeRangeCandidate(sample, url_, h.IP, h.Source, kSampleBytes, each_block, each_byte,
                                   links_ ? links_->For(h.IP) : nullptr);
  }
  sample.Cancel();
  watch.join();
  if (cut.load()) {
    r.HashOK = false;
    r.Whole = false;
    r.Digest.clear();
    r.BytesPerSec = 0;
    const std::string got = ui::FormatBytes(static_cast<double>(done.load()));
    r.Err = Error::New(estimated ? Sprintf("抽样过慢：%s 内只收到 %s，按预筛最快的入口估计 %s 即可完成",
                                           ui::FormatDuration(cut_after), got, ui::FormatDuration(reference))
                                 : Sprintf("抽样过慢：%s 内只收到 %s，参考入口 %s 完成", ui::FormatDuration(cut_after),
                                           got, ui::FormatDuration(reference)));
  }
  {
    // The range asked for ahead goes to the download with the connection
    // it is on, when the sample holds up and the download may still take
    // it; else it is dropped with the connection's return to its link.
    std::lock_guard<std::mutex> l(mu_);
    if (ahead_ && ahead_->IP == h.IP && !ahead_->Conn) {
      if (!r.Err && !aheadTaken_) {
        ahead_->Conn = std::move(conn);
      } else {
        conn.Drop(ahead_->Stream);
        ahead_.reset();
      }
    }
  }
  // The edge's next borrower (the download) finds the connection.
  conn = probe::linkConn();
  record(i, std::move(r));
}

void sampleRound::record(size_t i, Result r) {
  std::function<void()> after;
  std::function<void(const Result&, bool, bool)> late;
  Result marked;
  bool agrees = false, tie = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (good(r) && (!reference_ || estimated_ || r.Duration < *reference_)) {
      reference_ = r.Duration;
      estimated_ = false;
    }
    slots_[i] = std::move(r);
    late_[i] = started_;
    leadLocked();
    after = settleLocked();
    // What a sample stopped by the command's end or the round's says is no
    // news.
    // One that does not agree with the leader while the vote is open is
    // told once it settles: the leader may yet change to its content.
    if (started_ && onLate_ && !told_[i] && !parent_.Done() && !ctx_.Done()) {
      const sampleTally t = tallyLocked();
      marked = markedOneLocked(t, i);
      agrees = t.leader >= 0 && !t.outvoted && good(marked);
      tie = t.tie;
      if (agrees || settled_) {
        late = onLate_;
        told_[i] = true;
      }
    }
  }
  if (after) after();
  if (late) late(marked, agrees, tie);
  cv_.notify_all();
}

sampleTally sampleRound::tallyLocked() const {
  std::vector<ballot> ballots;
  for (size_t k = 0; k < slots_.size(); ++k) {
    ballot b;
    b.head = heads_[k];
    if (const auto& s = slots_[k]) {
      b.ended = true;
      b.complete = good(*s);
      b.whole = s->Whole;
      b.digest = s->Digest;
    }
    ballots.push_back(b);
  }
  // Candidates that may yet be sampled vote after every sample there is.
  ballots.resize(ballots.size() + pending_);
  sampleTally t = tallySamples(ballots);
  t.against.resize(slots_.size());
  return t;
}

void sampleRound::leadLocked() {
  const sampleTally t = tallyLocked();
  if (t.leader == leader_) return;
  leader_ = t.leader;
  std::fill(checked_.begin(), checked_.end(), 0);
  std::fill(contra_.begin(), contra_.end(), false);
}

bool sampleRound::contradictsLocked(size_t i) {
  if (leader_ < 0 || contra_[i]) return contra_[i];
  const std::string& lead = heads_[static_cast<size_t>(leader_)];
  const bool lead_whole = slots_[static_cast<size_t>(leader_)]->Whole;
  const std::string& mine = heads_[i];
  const size_t n = std::min(mine.size(), lead.size());
  if (checked_[i] < n && std::string_view(mine).substr(checked_[i], n - checked_[i]) !=
                             std::string_view(lead).substr(checked_[i], n - checked_[i])) {
    contra_[i] = true;
  }
  checked_[i] = std::max(checked_[i], n);
  if (lead_whole && mine.size() > lead.size()) contra_[i] = true;
  return contra_[i];
}

Result sampleRound::markedOneLocked(const sampleTally& t, size_t i) const {
  Result r = *slots_[i];
  if (i < t.against.size() && t.against[i]) {
    r.HashOK = false;
    r.Err = Error::New(kSampleDisagrees);
  }
  return r;
}

std::vector<Result> sampleRound::markedLocked(const sampleTally& t) const {
  std::vector<Result> out;
  for (size_t k = 0; k < slots_.size(); ++k) {
    if (slots_[k]) out.push_back(markedOneLocked(t, k));
  }
  return out;
}

sampleVote sampleRound::voteLocked(const sampleTally& t) const {
  sampleVote v;
  v.tally = t;
  // Samples added after the vote settled are marked too; the leader is the
  // same (they were counted as pending when it settled).
  v.tally.against = tallyLocked().against;
  v.samples = markedLocked(v.tally);
  if (t.leader >= 0) {
    const auto slot = static_cast<size_t>(t.leader);
    v.head = heads_[slot];
    v.whole = slots_[slot]->Whole;
    v.lead = *slots_[slot];
  }
  return v;
}

std::function<void()> sampleRound::settleLocked() {
  if (!known_ || settled_) return nullptr;
  tally_ = tallyLocked();
  if (!tally_.settled) return nullptr;
  settled_ = true;
  // Samples ended by the command's own end (Ctrl+C) are no news.
  if (parent_.Done()) {
    changed_ = nullptr;
    onSettle_ = nullptr;
  }
  std::function<void()> changed;
  if (changed_ && !sameLeader(tally_, watched_)) changed = std::move(changed_);
  changed_ = nullptr;
  std::function<void(const sampleTally&)> settled;
  if (started_ && onSettle_) settled = std::move(onSettle_);
  onSettle_ = nullptr;
  // The samples held back while the vote was open.
  std::vector<std::pair<Result, bool>> held;
  std::function<void(const Result&, bool, bool)> late;
  bool tie = false;
  if (started_ && onLate_ && !parent_.Done()) {
    late = onLate_;
    const sampleTally t = tallyLocked();
    tie = t.tie;
    for (size_t k = 0; k < slots_.size(); ++k) {
      if (!slots_[k] || !late_[k] || told_[k]) continue;
      told_[k] = true;
      Result r = markedOneLocked(t, k);
      const bool agrees = t.leader >= 0 && !t.outvoted && good(r);
      held.emplace_back(std::move(r), agrees);
    }
  }
  return [this, changed, settled, late, held, tie, tally = tally_] {
    if (changed) changed();
    for (const auto& [r, agrees] : held) late(r, agrees, tie);
    if (settled) settled(tally);
    // Only now: whoever waits for the settled vote also sees what the
    // callbacks did (a cancelled download, lines written).
    std::lock_guard<std::mutex> l(mu_);
    announced_ = true;
  };
}

bool sampleRound::readyLocked() {
  if (settled_) return true;
  if (allEndedLocked()) return true;
  if (leader_ < 0) return false;
  // A leader that bytes already in contradict is no ground to start on:
  // those samples may yet outvote it.
  for (size_t k = 0; k < slots_.size(); ++k) {
    if (!slots_[k] && contradictsLocked(k)) return false;
  }
  // tally_ is recounted whenever a sample ends.
  return !tally_.outvoted;
}

sampleVote sampleRound::WaitForStart() {
  std::unique_lock<std::mutex> l(mu_);
  while (!readyLocked() && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
  started_ = true;
  settledAtStart_ = settled_;
  return voteLocked(settled_ ? tally_ : tallyLocked());
}

sampleVote sampleRound::WaitSettled() {
  std::unique_lock<std::mutex> l(mu_);
  while (!announced_ && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(20));
  return voteLocked(settled_ ? tally_ : tallyLocked());
}

bool sampleRound::allEndedLocked() const {
  return closed_ && std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); });
}

sampleVote sampleRound::WaitAllEnded() {
  std::unique_lock<std::mutex> l(mu_);
  while (!allEndedLocked() && !parent_.Done()) cv_.wait_for(l, std::chrono::milliseconds(20));
  return voteLocked(settled_ ? tally_ : tallyLocked());
}

bool sampleRound::Settled() const {
  std::lock_guard<std::mutex> l(mu_);
  return announced_;
}

void sampleRound::WatchLeader(const sampleTally& early, std::function<void()> changed) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!settled_) {
      watched_ = early;
      changed_ = std::move(changed);
      return;
    }
    if (sameLeader(tally_, early)) return;
  }
  changed();
}

void sampleRound::OnLate(std::function<void(const Result&, bool, bool)> ended) {
  std::vector<std::pair<Result, bool>> missed;
  bool tie = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (parent_.Done()) return;
    const sampleTally t = tallyLocked();
    tie = t.tie;
    for (size_t k = 0; k < slots_.size(); ++k) {
      if (!slots_[k] || !late_[k] || told_[k]) continue;
      Result r = markedOneLocked(t, k);
      const bool agrees = t.leader >= 0 && !t.outvoted && good(r);
      if (!agrees && !settled_) continue;
      told_[k] = true;
      missed.emplace_back(std::move(r), agrees);
    }
    onLate_ = ended;
  }
  for (const auto& [r, agrees] : missed) ended(r, agrees, tie);
}

void sampleRound::OnLateSettle(std::function<void(const sampleTally&)> settled) {
  sampleTally t;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!settled_) {
      onSettle_ = std::move(settled);
      return;
    }
    // Settled between the start and now: the news is told all the same.
    if (!started_ || settledAtStart_ || parent_.Done()) return;
    t = tally_;
  }
  settled(t);
}

}  // namespace velquist::cli
