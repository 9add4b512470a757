#include "cmd/velquist/download.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/velquist/flags.h"
#include "cmd/velquist/interrupt.h"
#include "cmd/velquist/prescreen.h"
#include "cmd/velquist/run.h"
#include "cmd/velquist/sampling.h"
#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/base/utf8.h"
#include "internal/download/download.h"
#include "internal/probe/candidates.h"
#include "internal/probe/probes.h"

namespace velquist::cli {

using probe::Candidate;
using probe::Result;

namespace {

constexpr int kStages = 7;
constexpr int kPreflightWorkers = 8;
constexpr size_t kMaxSamples = 6;
// Once as many candidates have passed the pre-screen as will be sampled,
// the others get this long to answer: an edge that accepts connections and
// never answers would otherwise delay the start by its full TLS limit.
constexpr Duration kPreflightGrace = std::chrono::seconds(1);

constexpr size_t kMaxReasons = 8;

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

Error runDownload(ui::Console& console, const std::vector<std::string>& args,
                  const std::function<void(std::string_view)>& err_out) {
  FlagSet fs("get", err_out);
  std::string* output = fs.String("o", "", "输出文件");
  int* connections = fs.Int("connections", 0, "并发连接数（0 自动，1-8 指定）");
  std::string* ips = fs.String("ips", "", "额外候选 IP，使用英文逗号分隔");
  std::string* sha256 = fs.String("sha256", "", "预期 SHA-256");
  bool* force = fs.Bool("force", false, "覆盖已存在文件");
  if (Error err = fs.Parse(args)) return err;
  if (fs.Args().size() != 1) return Error::New("用法：velquist get [选项] <下载地址>");
  const std::string url = fs.Args()[0];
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

  // Stage 1.
  console.Step(1, kStages, "收集下载域名候选入口");
  const std::vector<std::string> extras = splitIPs(*ips);
  if (std::vector<std::string> bad = probe::NotAddresses(extras); !bad.empty()) {
    std::string names;
    for (const std::string& b : bad) names += (names.empty() ? "" : "、") + Sprintf("%q", b);
    console.Warning("以下 -ips 条目不是 IP 地址，已忽略：" + names);
  }
  auto [candidates, cerr] = probe::ResolveCandidatesWithExtras(ctx, parsed.host, extras);
  if (Error e = interrupted()) return e;
  if (cerr) return cerr;
  console.Success(Sprintf("得到 %d 个候选入口", candidates.size()));

  // Stage 2.
  console.Step(2, kStages, "并发执行低流量连通性预筛");
  // Samples run side by side: one after another, every edge's sample would
  // be paid for in waiting before the first byte of the file. When every
  // candidate that passes will be sampled, each is sampled as soon as it
  // passes, without waiting for the slowest pre-screen.
  sampleRound round(ctx, console, url);
  const bool sample_all = candidates.size() <= kMaxSamples;
  auto health_probe = [&round, sample_all](const Context& c, const std::string& u, const std::string& ip,
                                           const std::string& source) {
    Result r = probe::ProbeHealthCandidate(c, u, ip, source);
    if (sample_all && !r.Err) round.Add(r);
    return r;
  };
  std::vector<Result> health =
      preflightCandidates(ctx, url, candidates, kPreflightWorkers, health_probe,
                          preflightCut{std::min(kMaxSamples, candidates.size()), kPreflightGrace});
  probe::SortHealthResults(health);
  std::vector<Result> passing = successfulHealth(health);
  if (Error e = interrupted()) return e;
  if (passing.empty()) {
    for (const std::string& line : prescreenReasons(health)) console.Detail("%s", line);
    return Error::New("没有入口通过 HTTPS、证书与 HTTP 连通性校验");
  }
  const size_t sampled = std::min(passing.size(), kMaxSamples);
  console.Success(Sprintf("%d 个通过，取前 %d 个执行目标文件 Range 抽样", passing.size(), sampled));

  // Stage 3.
  console.Step(3, kStages, "从目标文件抽样并比较候选入口");
  std::vector<Result> picked(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(sampled));
  std::vector<std::string> order;
  for (const Result& h : picked) {
    console.Detail("正在抽样：%s", h.IP);
    if (!sample_all) round.Add(h);
    order.push_back(h.IP);
  }
  round.Close(order, prescreenReference(passing, kSampleBytes));
  const sampleVote early = round.WaitForStart();
  std::vector<Result> samples = early.samples;
  if (Error e = interrupted()) return e;
  probe::SortResults(samples);
  console.Results(samples);
  if (early.tally.settled) {
    if (Error e = noAgreement(early)) return e;
  }
  const size_t against = static_cast<size_t>(std::count(early.tally.against.begin(), early.tally.against.end(), true));
  if (samples.size() < picked.size() && early.tally.settled) {
    console.Detail("另有 %d 个抽样已不影响结论，已停止", picked.size() - samples.size());
  } else if (samples.size() < picked.size()) {
    console.Detail("其余 %d 个入口仍在抽样：先由以上一致的入口开始下载，全部抽样有结论后才确认文件",
                   picked.size() - samples.size());
  }
  if (early.tally.tie) console.Warning(kNoMajorityText);
  // Consistent only when no byte any sample received says otherwise.
  if (against == 0) {
    console.Success("抽样内容一致，入口排序完成");
  } else {
    console.Success(Sprintf("已剔除 %d 个抽样内容与多数不一致的入口，入口排序完成", against));
  }
  // The download may have begun before every sample was in: should the
  // samples that come later outvote the edges it uses, its data is dropped
  // before it reaches the output, and the winners fetch the file anew.
  Context run_ctx = WithCancel(ctx);
  if (!early.tally.settled) {
    round.WatchLeader(early.tally, [run_ctx] { run_ctx.Cancel(); });
    round.OnLateSettle([&console](const sampleTally& t, const std::vector<Result>& late, size_t stopped) {
      for (const Result& r : late) {
        if (!r.Err && r.HashOK) {
          console.Detail("补充抽样：%s 内容一致（%s/s）", r.IP, ui::FormatBytes(r.BytesPerSec));
        } else {
          console.Detail("补充抽样：%s 未采用：%s", r.IP,
                         r.Err ? r.Err.message() : std::string("抽样内容与其他入口不一致"));
        }
      }
      if (stopped > 0) console.Detail("另有 %d 个抽样已不影响结论，已停止", stopped);
      if (t.tie) console.Warning(kNoMajorityText);
    });
    opts.Confirm = [&round, &early, &ctx, &console]() -> Error {
      if (!round.Settled()) console.Detail("数据已全部收到，等待其余入口的抽样结论后确认文件");
      const sampleVote v = round.WaitSettled();
      if (ctx.Done()) return download::ErrInterrupted();
      if (!sameLeader(v.tally, early.tally)) return errOutvoted();
      return Error();
    };
  }

  // Stage 4.
  console.Step(4, kStages, "读取目标文件大小、版本与分片支持");
  std::vector<std::string> edges = edgeList(samples);
  console.Detail("首选入口：%s", edges.front());

  // Stage 5.
  console.Step(5, kStages, "开始智能分片下载");
  opts.Candidates = edges;
  for (const Result& r : validResults(samples)) opts.Speeds.push_back(r.BytesPerSec);  // same order as edges
  opts.Expect = download::Reference{early.head, early.whole};
  opts.Status = statusLines(console);
  opts.Progress = [&console](const download::Progress& p) {
    console.Progress(p.Downloaded, p.Total, p.ActiveIP, p.Speed);
  };
  auto [out, derr] = download::Run(run_ctx, opts);
  // A download that failed on its own before the late samples were in (its
  // file not what the early leader's sample showed, say) may yet have been
  // outvoted: then the majority fetches the file anew.
  auto outvoted = [&] {
    if (run_ctx.Done() || derr.Is(errOutvoted())) return true;
    return !early.tally.settled && !sameLeader(round.WaitSettled().tally, early.tally);
  };
  if (derr && !ctx.Done() && outvoted()) {
    // Outvoted: nothing of what the first edges sent may stay.
    const sampleVote v = round.WaitSettled();
    if (Error e = interrupted()) return e;
    if (Error e = download::DiscardPartial(opts.Output)) return Errorf("删除先行下载的数据失败：%w", e);
    // Without a majority there is nobody to fetch it anew: say only why.
    const Error none = noAgreement(v);
    if (!none) {
      console.Warning("后续抽样的多数内容与先行下载所用入口不一致：已丢弃先行下载的数据，改由多数一致的入口重新下载");
    }
    std::vector<Result> all = v.samples;
    probe::SortResults(all);
    console.Results(all);
    if (none) return none;
    if (v.tally.tie) console.Warning(kNoMajorityText);
    opts.Candidates = edgeList(all);
    opts.Speeds.clear();
    for (const Result& r : validResults(all)) opts.Speeds.push_back(r.BytesPerSec);
    opts.Expect = download::Reference{v.head, v.whole};
    opts.Confirm = nullptr;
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

}  // namespace velquist::cli
