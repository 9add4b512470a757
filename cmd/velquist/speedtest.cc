#include "cmd/velquist/speedtest.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/url.h"
#include "internal/probe/candidates.h"
#include "internal/probe/history.h"
#include "internal/probe/probes.h"
#include "internal/probe/testfiles.h"

namespace velquist::cli {

using probe::Candidate;
using probe::Result;

namespace {

constexpr int kStages = 9;
constexpr auto kRunDeadline = std::chrono::seconds(1200);
constexpr int kPreflightWorkers = 8;
// Caps the single-connection downloads. With kFirstBatch at 2, up to two finalists remain as
// replacements if the first batch fails.
constexpr size_t kFinalists = 4;
constexpr size_t kFirstBatch = 2;

// Printing order of the per-source counts in stage 2. A source missing from this list would still
// count in the total but get no line of its own.
const char* const kSourceOrder[] = {probe::kSourceDNS, probe::kSourceHistory, probe::kSourceUser,
                                    probe::kSourceNearby, probe::kSourcePublic};

// Progress of one concurrent probe; called from several connection threads.
probe::ProgressFunc RoundProgress(ui::Console& console, const std::string& ip, const std::string& label,
                                  int connections) {
  // Held through a shared_ptr so that copies of the callback share one clock; a once_flag can be
  // neither copied nor moved.
  struct State {
    std::once_flag once;
    Clock::time_point start;
    int64_t first = 0;  // bytes of the first report, received before the clock started
  };
  auto st = std::make_shared<State>();
  std::string text = Sprintf("%s · %s · %d 路", ip, label, connections);
  // The console is captured by reference and must outlive the callback; the text is built
  // beforehand and copied in.
  return [&console, st, text](int64_t done, int64_t total) {
    // Threads that report at the same moment wait here until start and first are set, so none
    // reads them half written. If the first report says 1 MiB and one two seconds later says 9
    // MiB, the rate is taken from 8 MiB over two seconds.
    std::call_once(st->once, [&] {
      st->start = Clock::now();
      st->first = done;
    });
    console.Progress(done, total, text, RateOver(done - st->first, Clock::now() - st->start));
  };
}

// The static is seeded once, on first use. Its initialisation is thread-safe but drawing numbers
// from it is not, so two threads must not shuffle at the same time.
std::mt19937_64& ProcessRandom() {
  static std::mt19937_64 rng(std::random_device{}());
  return rng;
}

}  // namespace

Result findResult(const std::vector<Result>& results, const std::string& ip) {
  for (const auto& r : results)
    if (r.IP == ip) return r;
  // Neither Err nor HashOK is set here, so conservativeResult takes a round that was not found for
  // a failed one.
  Result empty;
  empty.IP = ip;
  return empty;
}

std::vector<Candidate> randomizedOrder(const std::vector<Candidate>& list) {
  std::vector<Candidate> out = list;
  auto& rng = ProcessRandom();
  // The test runs before the decrement, so three elements give i = 2 and then 1, and an empty or
  // single list skips the body. The range of pick includes i itself: an element must be able to
  // stay in place for all orders to be equally likely.
  for (size_t i = out.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(out[i], out[pick(rng)]);
  }
  return out;
}

std::vector<Candidate> reversedOrder(const std::vector<Candidate>& list) {
  return std::vector<Candidate>(list.rbegin(), list.rend());
}

std::string candidateOrder(const std::vector<Candidate>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += " → ";
    out += list[i].IP;
  }
  return out;
}

std::vector<Candidate> firstBatch(const std::vector<Result>& valid) {
  std::vector<Candidate> batch;
  for (size_t i = 0; i < std::min(valid.size(), kFirstBatch); i++) {
    if (i > 0 && valid[i].Cut && valid[i].BytesPerSec * 2 < valid[0].BytesPerSec) break;
    batch.push_back({valid[i].IP, valid[i].Source});
  }
  return batch;
}

namespace {
// A round can fail without an error of its own, when just HashOK is false; the fixed text then
// serves as the cause.
Error roundFailure(const Result& r) {
  return r.Err ? r.Err : Error::New("SHA-256 校验未通过");
}
}  // namespace

Result conservativeResult(const Result& one, const Result& two) {
  if (one.Err || !one.HashOK) {
    // Copying the failed round keeps its IP, source and headers for the report; only the error is
    // replaced.
    Result out = one;
    out.Err = Error::New(Sprintf("第一轮未通过：%v", roundFailure(one)));
    return out;
  }
  if (two.Err || !two.HashOK) {
    Result out = two;
    out.Err = Error::New(Sprintf("第二轮未通过：%v", roundFailure(two)));
    return out;
  }
  // The whole result is returned, not just the speed, so headers and cache status belong to the
  // round that set the score. Rounds of 30 and 25 MB/s give round two.
  return two.BytesPerSec < one.BytesPerSec ? two : one;
}

Result runConcurrentProbe(const Context& ctx, ui::Console& console, const std::string& base_url,
                          const Candidate& c, int connections, const std::string& label,
                          probe::EdgeLinks& links) {
  return probe::ProbeConcurrentCandidate(ctx, base_url, c.IP, c.Source, connections,
                                         RoundProgress(console, c.IP, label, connections), links.For(c.IP));
}

std::vector<Result> runConcurrentRound(const Context& ctx, ui::Console& console, const std::string& base_url,
                                       const std::vector<Candidate>& candidates, int connections, int round,
                                       probe::EdgeLinks& links) {
  std::vector<Result> results;
  for (size_t i = 0; i < candidates.size(); i++) {
    const Candidate& c = candidates[i];
    console.Detail("第 %d 轮正在测试 %d/%d：%s（%d 路、8 个分段）", round, i + 1, candidates.size(), c.IP,
                   connections);
    Result r = runConcurrentProbe(ctx, console, base_url, c, connections, Sprintf("第%d轮", round), links);
    if (r.Err) {
      console.Failure(r.Err.message());
    } else if (r.Cut) {
      console.Success(Sprintf("%s/s，缓存 %s，180 秒时限截止，已收到的 %s 校验一致", ui::FormatBytes(r.BytesPerSec),
                              ui::CacheSummary(r), ui::FormatBytes(static_cast<double>(r.Bytes))));
    } else {
      console.Success(Sprintf("%s/s，缓存 %s，全部分段校验通过", ui::FormatBytes(r.BytesPerSec), ui::CacheSummary(r)));
    }
    results.push_back(std::move(r));
  }
  return results;
}

Error runTest(ui::Console& console, const std::string& base_url, int connections,
              const std::vector<std::string>& extra_ips) {
  return runTest(console, base_url, connections, extra_ips, testHooks{});
}

Error runTest(ui::Console& console, const std::string& base_url, int connections,
              const std::vector<std::string>& extra_ips, const testHooks& hooks) {
  if (connections < 1 || connections > kMaxTestConnections)
    return Error::New(Sprintf("并发测试连接数必须在 1-%d 之间", kMaxTestConnections));
  Context ctx = WithTimeout(hooks.stop, kRunDeadline);
  // Stages whose probes an interrupt cut short would only go on to fail.
  auto stopped = [&hooks] { return hooks.stop.Done() ? Error::New("测试已中断") : Error(); };
  testReport scratch;
  testReport& report = hooks.report ? *hooks.report : scratch;
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{ctx};

  auto [file_url, url_err] = probe::FileURL(base_url);
  if (url_err) return url_err;
  std::string host = URLHost(file_url);

  // Stage 1.
  console.Step(1, kStages, "读取测试配置");
  console.Detail("测试站点：%s", base_url);
  console.Detail("测试文件：8 MiB 固定二进制");
  console.Detail("并发分段：%d 路连接，32 MiB 固定内容", connections);
  console.Detail("SHA-256：%s", probe::kTestFileSHA256);
  console.Success("配置有效");

  // Stage 2.
  console.Step(2, kStages, "收集当前、历史与公开网络段候选");
  auto [candidates, cand_err] = probe::ResolveCandidatesWithExtras(ctx, host, extra_ips);
  if (Error e = stopped()) return e;
  if (cand_err) return Errorf("解析入口: %w", cand_err);
  report.candidates = candidates;
  std::map<std::string, int> per_source;
  for (const auto& c : candidates) per_source[c.Source]++;
  for (const char* label : kSourceOrder) {
    if (per_source[label] > 0) console.Detail("%-10s %d 个", label, per_source[label]);
  }
  console.Success(Sprintf("得到 %d 个不重复入口，最多只对优胜入口下载测速", candidates.size()));

  // Stage 3.
  console.Step(3, kStages, "并发执行低流量连通性预筛");
  // One link per edge for the whole run: the pre-screen's connection carries
  // that edge's baseline, and the rounds' connections resume its session.
  auto links = std::make_shared<probe::EdgeLinks>(file_url);
  auto health_probe = [&links](const Context& c, const std::string& u, const std::string& ip,
                               const std::string& source) {
    probe::healthOptions ho;
    ho.link = links->For(ip);
    return probe::ProbeHealthCandidate(c, u, ip, source, ho);
  };
  std::vector<Result> health = preflightCandidates(ctx, file_url, candidates, kPreflightWorkers, health_probe);
  probe::SortHealthResults(health);
  if (Error e = stopped()) return e;
  report.health = health;
  std::vector<Result> passing = successfulHealth(health);
  if (passing.empty()) {
    if (std::string hint = prescreenHint(health); !hint.empty()) console.Warning(hint);
    return Error::New("没有入口通过 HTTPS、证书与 HTTP 连通性校验");
  }
  console.Detail("通过：%d，淘汰：%d", passing.size(), health.size() - passing.size());
  std::vector<Result> finalists(passing.begin(), passing.begin() + std::min(passing.size(), kFinalists));
  for (size_t i = 0; i < finalists.size(); i++) {
    console.Detail("入围 %d：%s，首包 %s，来源 %s", i + 1, finalists[i].IP, ui::FormatDuration(finalists[i].TTFB),
                   finalists[i].Source);
  }
  report.finalists = finalists;
  console.Success(Sprintf("选出 %d 个入口进入单连接实速测试", finalists.size()));

  // Stage 4.
  console.Step(4, kStages, "逐个执行 8 MiB 单连接基线测试");
  std::vector<Result> baselines;
  for (size_t i = 0; i < finalists.size(); i++) {
    const Result& f = finalists[i];
    console.Detail("正在测试 %d/%d：%s", i + 1, finalists.size(), f.IP);
    Result r = probe::ProbeCandidate(ctx, file_url, f.IP, f.Source, baselineProgress(console, f.IP), links->For(f.IP));
    if (r.Err) {
      console.Failure(r.Err.message());
    } else if (r.Cut) {
      console.Success(Sprintf("%s/s，30 秒时限截止，已收到的 %s 校验一致", ui::FormatBytes(r.BytesPerSec),
                              ui::FormatBytes(static_cast<double>(r.Bytes))));
    } else {
      console.Success(Sprintf("%s/s，文件完整", ui::FormatBytes(r.BytesPerSec)));
    }
    baselines.push_back(std::move(r));
    if (Error e = stopped()) return e;
  }
  const auto cut = std::count_if(baselines.begin(), baselines.end(), [](const Result& r) { return !r.Err && r.Cut; });
  if (cut > 0) {
    console.Warning(Sprintf("%d 个入口未能在 30 秒内下完 8 MiB：其速度按时限内收到的部分计算", cut));
  }
  probe::SortResults(baselines);
  report.baselines = baselines;
  console.Results(baselines);
  std::vector<Result> valid = validResults(baselines);
  if (valid.empty()) return Error::New("没有入口通过下载和 SHA-256 校验");
  std::vector<Candidate> batch = firstBatch(valid);

  // Stage 5.
  console.Step(5, kStages, "预热并发测试资源（不计分）");
  {
    Result warm = runConcurrentProbe(ctx, console, base_url, batch.front(), connections, "预热", *links);
    if (warm.Err) {
      console.Warning("预热未完成，将继续用两轮保守成绩消除顺序影响：" + warm.Err.message());
    } else {
      console.Success(Sprintf("预热完成：%s/s，缓存 %s；本次结果不参与排名", ui::FormatBytes(warm.BytesPerSec),
                              ui::CacheSummary(warm)));
    }
  }

  if (Error e = stopped()) return e;

  // Stage 6.
  std::vector<Candidate> order_one = randomizedOrder(batch);
  console.Step(6, kStages, "按随机顺序执行第一轮并发分段测速");
  console.Detail("本轮顺序：%s", candidateOrder(order_one));
  std::vector<Result> round_one = runConcurrentRound(ctx, console, base_url, order_one, connections, 1, *links);
  if (Error e = stopped()) return e;

  // Stage 7.
  std::vector<Candidate> order_two = reversedOrder(order_one);
  console.Step(7, kStages, "按反向顺序执行第二轮并发分段测速");
  console.Detail("本轮顺序：%s", candidateOrder(order_two));
  std::vector<Result> round_two = runConcurrentRound(ctx, console, base_url, order_two, connections, 2, *links);
  if (Error e = stopped()) return e;

  std::vector<Result> stable;
  std::vector<probe::Benchmark> benchmarks;
  for (const Candidate& c : batch) {
    Result single = findResult(baselines, c.IP);
    Result one = findResult(round_one, c.IP), two = findResult(round_two, c.IP);
    Result s = conservativeResult(one, two);
    stable.push_back(s);
    benchmarks.push_back({c, findResult(finalists, c.IP), single, one, two, s});
  }

  // Stage 8.
  console.Step(8, kStages, "比较两轮结果、校验完整性并保存历史");
  probe::SortResults(stable);
  bool any_passed = std::any_of(stable.begin(), stable.end(), probe::Passed);
  if (!any_passed && valid.size() > batch.size()) {
    console.Warning("首批深测入口均未同时通过两轮，启动单连接入围入口补位");
    for (size_t i = batch.size(); i < valid.size(); i++) {
      const Result& v = valid[i];
      Candidate c{v.IP, v.Source};
      console.Detail("补位入口：%s；仍执行两轮，任一轮失败即继续下一个", v.IP);
      Result one = runConcurrentRound(ctx, console, base_url, {c}, connections, 1, *links).front();
      Result two = runConcurrentRound(ctx, console, base_url, {c}, connections, 2, *links).front();
      round_one.push_back(one);
      round_two.push_back(two);
      Result s = conservativeResult(one, two);
      stable.push_back(s);
      benchmarks.push_back({c, findResult(finalists, c.IP), v, one, two, s});
      report.benchmarks = benchmarks;
      if (Error e = stopped()) return e;
      if (!s.Err) {
        console.Success("补位入口两轮均通过，停止扩大测试流量");
        break;
      }
    }
  }
  report.benchmarks = benchmarks;
  console.Benchmarks(benchmarks);
  probe::SortResults(stable);
  auto best = std::find_if(stable.begin(), stable.end(), probe::Passed);
  if (best == stable.end()) return Error::New("没有入口同时通过两轮并发分段完整性校验");
  Result recommended = *best;
  report.recommended = recommended.IP;
  console.Detail("推荐入口保守成绩对应轮次的实测响应 Header：");
  console.Headers(recommended);
  auto passedCut = [](const Result& r) { return probe::Passed(r) && r.Cut; };
  const bool rounds_cut = std::any_of(round_one.begin(), round_one.end(), passedCut) ||
                          std::any_of(round_two.begin(), round_two.end(), passedCut);
  if (Error e = probe::SaveHistory(host, stable)) {
    console.Warning("历史结果未能保存：" + e.message());
  } else if (rounds_cut) {
    // Segments cut at the deadline were compared byte by byte, not hashed.
    console.Success("有效入口两轮收到的内容均校验一致；已按较低轮速度保存历史");
  } else {
    console.Success("有效入口两轮均通过 SHA-256；已按较低轮速度保存历史");
  }

  // Stage 9.
  console.Step(9, kStages, "生成推荐结果");
  Result single = findResult(baselines, recommended.IP);
  Result one = findResult(round_one, recommended.IP), two = findResult(round_two, recommended.IP);
  console.Success("已按两轮并发测速中的较低速度选出当前最佳入口");
  console.Summary("测试完成", {
                                  "推荐入口：" + recommended.IP,
                                  "单连接速度：" + ui::FormatBytes(single.BytesPerSec) + "/s",
                                  Sprintf("第一轮并发：%s/s，缓存 %s", ui::FormatBytes(one.BytesPerSec), ui::CacheSummary(one)),
                                  Sprintf("第二轮并发：%s/s，缓存 %s", ui::FormatBytes(two.BytesPerSec), ui::CacheSummary(two)),
                                  Sprintf("稳定并发速度：%s/s（取较低轮，%d 路）", ui::FormatBytes(recommended.BytesPerSec),
                                          recommended.Connections),
                                  "首包时间：" + ui::FormatDuration(single.TTFB),
                                  one.Cut || two.Cut ? "完整性：两轮收到的内容全部校验一致，部分分段在时限内未下完"
                                                     : "完整性：两轮共 16 个分段 SHA-256 全部通过",
                              });
  return Error();
}

}  // namespace velquist::cli
