#include "cmd/velquist/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/velquist/flags.h"
#include "cmd/velquist/interrupt.h"
#include "cmd/velquist/ip_list.h"
#include "cmd/velquist/prescreen.h"
#include "cmd/velquist/report.h"
#include "cmd/velquist/run.h"
#include "cmd/velquist/sampling.h"
#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/base/utf8.h"
#include "internal/download/download.h"
#include "internal/ui/console_output.h"
#include "internal/probe/candidates.h"
#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Candidate;
using probe::Result;

namespace {

constexpr int kStages = 7;
constexpr int kPreflightWorkers = 8;
// Once as many candidates have passed the pre-screen as will be sampled, or
// the download has begun, the others get this long to answer: an edge that
// accepts connections and never answers would otherwise hold things up for
// its full TLS limit.
constexpr Duration kPreflightGrace = std::chrono::seconds(1);

// Where edges that join the running download go; replaced when the late
// majority has the file fetched anew.
struct joinBox {
  std::mutex mu;
  std::shared_ptr<download::EdgeFeed> feed;  // guarded by mu
  std::optional<download::FileInfo> file;    // guarded by mu: what a joining edge must report
  std::vector<Result> ended;                 // guarded by mu: the samples so far, in sampling order
  bool flipped = false;                      // guarded by mu: later samples outvoted `file`
};

// The agreeing samples, best first, without the edges whose answers report
// another file than the vote's.
std::vector<Result> servingSamples(const std::vector<Result>& sorted, const fileVote& files) {
  std::vector<Result> out;
  for (const Result& r : validResults(sorted)) {
    if (std::find(files.odd.begin(), files.odd.end(), r.IP) == files.odd.end()) out.push_back(r);
  }
  return out;
}

std::string oddFilesText(const fileVote& files) {
  std::string ips;
  for (const std::string& ip : files.odd) ips += (ips.empty() ? "" : "、") + ip;
  return Sprintf("%d 个入口报告的文件大小或版本标识（ETag、Last-Modified）与多数入口不同，不参与下载：%s",
                 files.odd.size(), ips);
}

constexpr size_t kMaxReasons = 8;

const char* const kOddLateText = "补充抽样：%s 内容一致，但文件大小或版本标识与多数入口不同，不加入下载";
const char* const kValidatorsOutvotedText =
    "后续抽样的多数入口报告的文件大小或版本标识与先行下载所用入口不同：丢弃先行下载的数据，改由多数入口重新下载";

const char* const kNoMajorityText = "各入口抽样内容不一致且没有多数，暂以预筛最快的入口为准；建议用 -sha256 指定预期值";

// Run's error when the samples that came in late outvoted the edges it used.
const Error& errOutvoted() {
  static const Error e = Error::New("后续抽样的多数内容与先行下载所用入口不一致");
  return e;
}


}  // namespace

std::string absolutePath(const std::string& path) {
  // Through UTF-8 paths, so a Chinese file name survives on every platform.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::u8string(path.begin(), path.end()), ec);
  if (ec) return "";
  std::u8string text = abs.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

std::vector<std::string> prescreenReasons(const std::vector<Result>& sorted_health) {
  std::vector<std::string> lines;
  size_t failed = 0;
  for (const Result& r : sorted_health) {
    if (!r.Err) continue;
    if (++failed <= kMaxReasons) lines.push_back(Sprintf("%s：%s", r.IP, r.Err.message()));
  }
  if (failed > kMaxReasons) lines.push_back(Sprintf("另有 %d 个入口未通过，原因从略", failed - kMaxReasons));
  return lines;
}

std::vector<std::string> edgeList(const std::vector<Result>& sorted_samples) {
  std::vector<std::string> out;
  for (const Result& r : validResults(sorted_samples)) out.push_back(r.IP);
  return out;
}

Error noAgreement(const sampleVote& v) {
  if (v.tally.outvoted) {
    return Error::New("各入口的抽样内容互相矛盾，没有多数入口认可的内容，无法确认哪份文件正确");
  }
  if (v.tally.leader < 0) return Error::New("没有入口给出完整的抽样内容，无法核对文件内容");
  return Error();
}

std::function<void(const std::string&)> statusLines(ui::Console& console) {
  auto last = std::make_shared<std::string>();
  return [&console, last](const std::string& text) {
    if (text == *last) return;
    console.Detail("%s", text);
    *last = text;
  };
}

Error runDownload(ui::Console& console, const std::vector<std::string>& args) {
  return runDownload(console, args, nullptr);
}

getFlags defineGetFlags(FlagSet& fs) {
  getFlags f;
  f.output = fs.String("o", "", "输出文件");
  f.connections = fs.Int("connections", 0, "并发连接数（0 自动，1-8 指定）");
  f.ips = fs.String("ips", "", "额外候选 IP，使用英文逗号分隔");
  f.sha256 = fs.String("sha256", "", "预期 SHA-256");
  f.force = fs.Bool("force", false, "覆盖已存在文件");
  f.json = fs.String("json", "", "结束时把结果写成 JSON 文件（- 为标准输出）");
  f.quiet = fs.Bool("quiet", false, "只显示结果框或失败行");
  return f;
}

namespace {

Error getFile(ui::Console& console, const getFlags& f, const std::string& url, getReport& report);

}  // namespace

Error runDownload(ui::Console& console, const std::vector<std::string>& args,
                  const std::function<void(std::string_view)>& err_out) {
  const Clock::time_point start = Clock::now();
  FlagSet fs("get", err_out);
  const getFlags f = defineGetFlags(fs);
  if (Error err = fs.Parse(args)) return err;
  if (fs.Args().size() != 1) {
    // Parsing stops at the URL, so an option after it looks like a second
    // operand: say which one instead of only showing the usage.
    if (fs.Args().size() > 1) console.Warning(Sprintf("选项须写在下载地址之前：%s", fs.Args()[1]));
    return Error::New("用法：velquist get [选项] <下载地址>");
  }
  getReport report;
  report.url = fs.Args()[0];
  report.expected = std::string(TrimSpace(*f.sha256));
  Error err = getFile(console, f, fs.Args()[0], report);
  if (!f.json->empty()) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (Error e = writeReport(*f.json, getJSON(report, err, seconds), ui::WriteStdout); e && !err) err = e;
  }
  return err;
}

namespace {

Error getFile(ui::Console& console, const getFlags& f, const std::string& url, getReport& report) {
  std::string* output = f.output;
  int* connections = f.connections;
  std::string* ips = f.ips;
  std::string* sha256 = f.sha256;
  bool* force = f.force;
  auto [parsed, perr] = ParseURL(url);
  if (perr || parsed.host.empty()) return Error::New("下载地址无效");

  // Everything that needs no traffic is refused before the first stage, so
  // bad input costs neither requests nor waiting.
  download::Options opts;
  opts.URL = url;
  opts.Output = *output;
  opts.Workers = *connections;
  opts.ExpectedSHA256 = *sha256;
  opts.Force = *force;
  if (Error err = download::Check(&opts)) return err;
  auto [extras, list_err] = userAddresses(*ips);
  if (list_err) return list_err;
  // A second run for the same output is turned away here, before it sends
  // anything, rather than once its samples are done.
  auto [lock, lerr] = download::LockOutput(opts.Output);
  if (lerr) return lerr;
  opts.Lock = std::move(lock);

  Context ctx = WithCancel(Context());
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{ctx};
  // Ctrl+C stops the workers through the context; Run then keeps what can
  // be resumed and its error says so.
  InterruptWatch watch(ctx);
  auto interrupted = [&ctx] { return ctx.Done() ? download::ErrInterrupted() : Error(); };

  if (parsed.scheme == "http") {
    console.Warning("下载地址为明文 HTTP，传输中的内容不受保护；建议使用 HTTPS 或 -sha256");
  }

  // Stage 1.
  console.Step(1, kStages, "收集下载域名候选入口");
  if (std::vector<std::string> bad = probe::NotAddresses(extras); !bad.empty()) {
    std::string names;
    for (const std::string& b : bad) names += (names.empty() ? "" : "、") + Sprintf("%q", b);
    console.Warning("以下 -ips 条目不是 IP 地址，已忽略：" + names);
  }
  auto [candidates, cerr] = probe::ResolveCandidatesWithExtras(ctx, parsed.host, extras);
  if (Error e = interrupted()) return e;
  if (cerr) return cerr;
  report.candidates(candidates);
  console.Success(Sprintf("得到 %d 个候选入口", candidates.size()));

  // Stage 2.
  console.Step(2, kStages, "并发执行低流量连通性预筛");
  // One pipeline rather than stages that wait: a candidate that passes the
  // pre-screen is sampled at once, the download begins as soon as a good
  // sample leads, and the pre-screens and samples still running go on beside
  // it. An edge whose sample agrees joins the download when its sample ends.
  joinBox join;
  join.feed = std::make_shared<download::EdgeFeed>();
  // Each edge's connection, opened by its pre-screen, carries its sample
  // and then the download's requests.
  auto links = std::make_shared<probe::EdgeLinks>(url);
  sampleRound round(ctx, console, url, kMaxSamples, links);
  round.AskAhead(opts.Workers, opts.Output);
  // Once the download has begun, the pre-screens still running get only a
  // short grace: an address that takes connections and never answers would
  // otherwise hold the file's confirmation for its full handshake limit.
  Context hurry = WithCancel(ctx);
  Context prescreen_ctx = WithCancel(ctx);
  std::atomic<size_t> passed{0}, unfinished{candidates.size()};
  auto health_probe = [&round, &passed, &links](const Context& c, const std::string& u, const std::string& ip,
                                                const std::string& source) {
    // A candidate that may be sampled has its sample's rest asked for as
    // soon as its pre-screen's head is in, on the same connection.
    std::shared_ptr<probe::rangeSample> sample;
    probe::linkConn conn;
    probe::healthOptions ho;
    ho.link = links->For(ip);
    ho.atHead = [&round, &sample](probe::linkConn& lc, const probe::bulkResponse& head) {
      sample = round.Reserve();
      if (sample) sample->AtHead(lc, head);
    };
    ho.body = [&sample](const char* data, size_t n) {
      if (sample) sample->Body(data, n);
    };
    ho.keep = &conn;
    Result r = probe::ProbeHealthCandidate(c, u, ip, source, ho);
    if (!r.Err) {
      ++passed;
      round.Add(r, sample, std::move(conn));
    } else if (sample) {
      round.Release(sample, std::move(conn));
    }
    return r;
  };
  preflightCut cut{std::min(kMaxSamples, candidates.size()), kPreflightGrace, hurry,
                   [&round, &unfinished](size_t n) {
                     unfinished = n;
                     round.Expect(n);
                   }};
  round.Expect(candidates.size());
  std::vector<Result> health;
  std::thread prescreen([&] {
    health = preflightCandidates(prescreen_ctx, url, candidates, kPreflightWorkers, health_probe, cut);
    round.Close();
  });
  struct Finish {
    std::thread& t;
    Context& c;
    ~Finish() {
      c.Cancel();
      if (t.joinable()) t.join();
    }
  } finish{prescreen, prescreen_ctx};

  // The pre-screen's stage ends with the first candidate that passes.
  round.WaitForFirst();
  if (Error e = interrupted()) return e;
  if (round.Added().empty()) {
    // Nothing passed: the pre-screen is over, and its reasons are told.
    prescreen.join();
    probe::SortHealthResults(health);
    for (const std::string& line : prescreenReasons(health)) console.Detail("%s", line);
    if (std::string hint = prescreenHint(health); !hint.empty()) console.Warning(hint);
    return Error::New("没有入口通过 HTTPS、证书与 HTTP 连通性校验");
  }
  {
    const size_t sampling = round.Added().size();
    console.Success(Sprintf("%d 个通过，取前 %d 个执行目标文件 Range 抽样", std::max(passed.load(), sampling), sampling));
    if (const size_t left = unfinished.load(); left > 0 && sampling < kMaxSamples) {
      console.Detail("其余 %d 个候选仍在预筛：通过的入口随后补充抽样", left);
    }
  }

  // Stage 3.
  console.Step(3, kStages, "从目标文件抽样并比较候选入口");
  round.OnAdd([&console](const Result& h) { console.Detail("正在抽样：%s", h.IP); });
  const sampleVote early = round.WaitForStart();
  hurry.Cancel();
  if (Error e = interrupted()) return e;
  const std::vector<Result> added = round.Added();
  const fileVote files = voteFile(early.samples);
  {
    std::lock_guard<std::mutex> l(join.mu);
    join.file = files.file;
    join.ended = early.samples;
  }
  std::vector<Result> samples = early.samples;
  for (const Result& r : samples) report.sampled(r, sampleVerdict(r));
  probe::SortResults(samples);
  console.Results(samples);
  if (early.tally.settled) {
    if (Error e = noAgreement(early)) return e;
  }
  const size_t against = static_cast<size_t>(std::count(early.tally.against.begin(), early.tally.against.end(), true));
  if (samples.size() < added.size()) {
    console.Detail(early.tally.settled
                       ? "其余 %d 个入口仍在抽样：已不影响结论，先由以上一致的入口开始下载，抽样一致的入口随后加入"
                       : "其余 %d 个入口仍在抽样：先由以上一致的入口开始下载，抽样一致的入口随后加入，全部抽样有结论后才确认文件",
                   added.size() - samples.size());
  }
  if (early.tally.tie) console.Warning(kNoMajorityText);
  // Consistent only when no byte any sample received says otherwise.
  if (against == 0) {
    console.Success("抽样内容一致，入口排序完成");
  } else {
    console.Success(Sprintf("已剔除 %d 个抽样内容与多数不一致的入口，入口排序完成", against));
  }
  // Every sample that ends from now on gets a line of its own; one that
  // agrees adds its edge to the running download.
  auto warned = std::make_shared<std::atomic<bool>>(early.tally.tie);
  // The download may have begun before every sample was in: should the
  // samples that come later outvote the edges it uses, its data is dropped
  // before it reaches the output, and the winners fetch the file anew.
  Context run_ctx = WithCancel(ctx);
  round.OnLate([&console, &join, warned, &report, run_ctx](const Result& r, bool agrees, bool tie) {
    report.sampled(r, agrees ? "agreed" : r.Err ? sampleVerdict(r) : "disagreed");
    if (!agrees) {
      console.Detail("补充抽样：%s 未采用：%s", r.IP,
                     r.Err ? r.Err.message() : std::string(kSampleDisagrees));
      // A late sample that ties the vote cannot change it, but the user is
      // told that nothing but the order decided.
      if (tie && !warned->exchange(true)) console.Warning(kNoMajorityText);
      return;
    }
    std::lock_guard<std::mutex> l(join.mu);
    join.ended.push_back(r);
    // Validators vote like the bytes: the first sample's set the download
    // going, and a majority that reports others stops it.
    if (const fileVote now = voteFile(join.ended); join.file && now.file && !sameValidators(*now.file, *join.file)) {
      if (!join.flipped) {
        join.flipped = true;
        console.Warning(kValidatorsOutvotedText);
        run_ctx.Cancel();
      }
      return;
    }
    if (join.file && !sameFile(r, *join.file)) {
      console.Detail(kOddLateText, r.IP);
      return;
    }
    console.Detail("补充抽样：%s 内容一致（%s/s），加入下载", r.IP, ui::FormatBytes(r.BytesPerSec));
    if (join.feed) join.feed->Add(r.IP, r.BytesPerSec);
  });
  if (!early.tally.settled) {
    round.WatchLeader(early.tally, [run_ctx] { run_ctx.Cancel(); });
    round.OnLateSettle([&console, warned](const sampleTally& t) {
      if (t.tie && !warned->exchange(true)) console.Warning(kNoMajorityText);
    });
    opts.Confirm = [&round, &early, &ctx, &console, &files]() -> Error {
      if (!round.Settled()) console.Detail("数据已全部收到，等待其余入口的抽样结论后确认文件");
      const sampleVote v = round.WaitSettled();
      if (ctx.Done()) return download::ErrInterrupted();
      if (!sameLeader(v.tally, early.tally)) return errOutvoted();
      // The bytes' vote can settle while samples that report other
      // validators still run: then every sample has its say.
      fileVote all = voteFile(v.samples);
      if (files.file && all.file && (!all.odd.empty() || !sameValidators(*all.file, *files.file))) {
        all = voteFile(round.WaitAllEnded().samples);
        if (ctx.Done()) return download::ErrInterrupted();
      }
      if (files.file && all.file && !sameValidators(*all.file, *files.file)) return errOutvoted();
      return Error();
    };
  }

  // Stage 4.
  console.Step(4, kStages, "读取目标文件大小、版本与分片支持");
  if (!files.odd.empty()) console.Warning(oddFilesText(files));
  const std::vector<Result> serving = servingSamples(samples, files);
  std::vector<std::string> edges = edgeList(serving);
  console.Detail("首选入口：%s", edges.front());

  // Stage 5.
  console.Step(5, kStages, "开始智能分片下载");
  opts.Candidates = edges;
  for (const Result& r : serving) opts.Speeds.push_back(r.BytesPerSec);  // same order as edges
  opts.Expect = download::Reference{early.head, early.whole};
  opts.Links = links;
  opts.Known = files.file;
  // The sample that asked for the first range may end just after the
  // start: its edge then begins the download with it.
  std::optional<Result> joined;
  opts.Started = round.TakeAhead(edges, &joined);
  // An edge that reports another file than the majority's serves nothing,
  // not even the range it asked for ahead.
  const bool odd_ahead = opts.Started && (std::find(files.odd.begin(), files.odd.end(), opts.Started->IP) != files.odd.end() ||
                                          (joined && files.file && !sameFile(*joined, *files.file)));
  if (odd_ahead) {
    if (joined) console.Detail(kOddLateText, joined->IP);
    opts.Started = nullptr;
    joined.reset();
  }
  if (joined) {
    opts.Candidates.push_back(joined->IP);
    opts.Speeds.push_back(joined->BytesPerSec);
  }
  opts.Joining = join.feed;
  opts.Status = statusLines(console);
  opts.Progress = [&console, &report](const download::Progress& p) {
    report.delivered(p.ActiveIP, p.Bytes);
    console.Progress(p.Downloaded, p.Total, p.ActiveIP, p.Speed);
  };
  auto [out, derr] = download::Run(run_ctx, opts);
  // A download that failed on its own before the late samples were in (its
  // file not what the early leader's sample showed, say) may yet have been
  // outvoted: then the majority fetches the file anew.
  auto outvoted = [&] {
    if (run_ctx.Done() || derr.Is(errOutvoted())) return true;
    {
      std::lock_guard<std::mutex> l(join.mu);
      if (join.flipped) return true;
    }
    return !early.tally.settled && !sameLeader(round.WaitSettled().tally, early.tally);
  };
  if (derr && !ctx.Done() && outvoted()) {
    // Outvoted: nothing of what the first edges sent may stay. Every sample
    // has its say in who fetches the file anew.
    const sampleVote v = round.WaitAllEnded();
    if (Error e = interrupted()) return e;
    if (Error e = download::DiscardPartial(opts.Output)) return Errorf("删除先行下载的数据失败：%w", e);
    // Without a majority there is nobody to fetch it anew: say only why.
    const Error none = noAgreement(v);
    bool told = false;
    {
      std::lock_guard<std::mutex> l(join.mu);
      told = join.flipped;
    }
    // The same content under other validators was said as it came; only a
    // change of content is told here.
    const bool same_content = early.tally.settled || sameLeader(v.tally, early.tally);
    if (!none && !same_content) {
      console.Warning("后续抽样的多数内容与先行下载所用入口不一致：已丢弃先行下载的数据，改由多数一致的入口重新下载");
    } else if (!none && !told) {
      console.Warning(kValidatorsOutvotedText);
    }
    std::vector<Result> all = v.samples;
    for (const Result& r : all) report.judged(r.IP, sampleVerdict(r));
    probe::SortResults(all);
    console.Results(all);
    if (none) return none;
    if (v.tally.tie) console.Warning(kNoMajorityText);
    const fileVote again = voteFile(v.samples);
    if (!again.odd.empty()) console.Warning(oddFilesText(again));
    const std::vector<Result> winners = servingSamples(all, again);
    opts.Candidates = edgeList(winners);
    opts.Speeds.clear();
    for (const Result& r : winners) opts.Speeds.push_back(r.BytesPerSec);
    opts.Expect = download::Reference{v.head, v.whole};
    opts.Known = again.file;
    opts.Started = nullptr;
    opts.Confirm = nullptr;
    // Edges that agreed with the outvoted content must not serve the new
    // download; those that agree with the majority from now on may.
    {
      std::lock_guard<std::mutex> l(join.mu);
      join.feed = std::make_shared<download::EdgeFeed>();
      join.file = again.file;
      opts.Joining = join.feed;
    }
    console.Detail("首选入口：%s", opts.Candidates.front());
    std::tie(out, derr) = download::Run(ctx, opts);
  }
  if (derr) return derr;
  console.Success("文件数据下载完成");

  // Stage 6.
  console.Step(6, kStages, "验证最终文件");
  console.Detail("文件大小：%s", ui::FormatBytes(static_cast<double>(out.Size)));
  console.Detail("SHA-256：%s", out.SHA256);
  if (!TrimSpace(*sha256).empty()) {
    console.Success("与指定 SHA-256 完全一致");
  } else {
    console.Warning("未指定预期 SHA-256；已计算结果供人工核对");
  }

  report.done = true;
  report.path = absolutePath(out.Path);
  report.size = out.Size;
  report.sha256 = out.SHA256;
  report.ranged = out.Ranged;
  report.workers = out.Workers;
  report.chunkSize = out.ChunkSize;

  // Stage 7.
  console.Step(7, kStages, "生成下载结果");
  console.Summary("下载完成", {
                                  "保存位置：" + absolutePath(out.Path),
                                  "文件大小：" + ui::FormatBytes(static_cast<double>(out.Size)),
                                  "总耗时：" + ui::FormatDuration(out.Duration),
                                  Sprintf("下载策略：%d 路连接，分片 %s", out.Workers,
                                          ui::FormatBytes(static_cast<double>(out.ChunkSize))),
                                  "SHA-256：" + out.SHA256,
                              });
  return Error();
}

}  // namespace

}  // namespace velquist::cli
