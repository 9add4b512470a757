#include "cmd/velquist/run.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "cmd/velquist/download.h"
#include "cmd/velquist/flags.h"
#include "cmd/velquist/interrupt.h"
#include "cmd/velquist/ip_list.h"
#include "cmd/velquist/report.h"
#include "cmd/velquist/process_io.h"
#include "cmd/velquist/speedtest.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/ui/console_output.h"

namespace velquist::cli {

namespace {

struct testFlags {
  std::string* base_url;
  int* connections;
  std::string* ips;
  bool* no_pause;
  std::string* json;
  std::string* csv;
  bool* quiet;
};

testFlags defineTestFlags(FlagSet& fs) {
  testFlags f;
  f.base_url = fs.String("base-url", kDefaultBaseURL, "测试站点地址");
  f.connections = fs.Int("connections", kDefaultConnections, "并发测试连接数（1-8）");
  f.ips = fs.String("ips", "", "额外候选 IP，使用英文逗号分隔");
  f.no_pause = fs.Bool("no-pause", false, "结束后不等待按键");
  f.json = fs.String("json", "", "结束时把结果写成 JSON 文件（- 为标准输出）");
  f.csv = fs.String("csv", "", "结束时把对比表写成 CSV 文件");
  f.quiet = fs.Bool("quiet", false, "只显示结果框或失败行");
  return f;
}

Error runTestCommand(ui::Console& console, const std::vector<std::string>& args, const Env& env) {
  const Clock::time_point start = Clock::now();
  FlagSet fs("test", env.err);
  testFlags f = defineTestFlags(fs);
  if (Error err = fs.Parse(args); err) return err;  // no test, no pause

  const bool reports = !f.json->empty() || !f.csv->empty();
  testReport report;
  testHooks hooks;
  hooks.stop = WithCancel(Context());
  struct Release {
    Context c;
    ~Release() { c.Cancel(); }
  } release{hooks.stop};
  if (reports) hooks.report = &report;
  // With a report to write, an interrupt ends the test rather than the
  // process, so that the report still says how far it got.
  std::optional<InterruptWatch> watch;
  if (reports) watch.emplace(hooks.stop);
  // Words after the options are ignored. The connection count is checked by
  // the test itself, so that a bad count still ends with the pause.
  // An unreadable address list fails the same way: no test, but the pause
  // (and the report).
  auto [extras, list_err] = userAddresses(*f.ips);
  Error err = list_err ? list_err : env.test(console, *f.base_url, *f.connections, extras, hooks);
  watch.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The report's own failure is the command's only when the test itself
  // went well: the test's error is the one the user needs.
  auto save = [&env](const std::string& path, const std::string& text) {
    if (path == "-" || !env.save) return writeReport(path, text, env.out);
    return env.save(path, text);
  };
  if (!f.csv->empty()) {
    if (Error e = save(*f.csv, finalistsCSV(report)); e && !err) err = e;
  }
  if (!f.json->empty()) {
    if (Error e = save(*f.json, testJSON(report, err, seconds)); e && !err) err = e;
  }
  // With the outcome on standard output the prompt goes with the console's
  // lines, to standard error.
  if (!*f.no_pause) pause(*f.json == "-" ? env.err : env.out, env.in);
  return err;
}

}  // namespace

Env ProcessEnv() {
  auto test = [](ui::Console& c, const std::string& base_url, int connections, const std::vector<std::string>& ips,
                 const testHooks& hooks) { return runTest(c, base_url, connections, ips, hooks); };
  return Env{ui::WriteStdout, WriteStderr, ReadStdin, test,
             [](ui::Console& c, const std::vector<std::string>& args) { return runDownload(c, args); }};
}

Error run(ui::Console& console, const std::vector<std::string>& args) {
  return run(console, args, ProcessEnv());
}

Error run(ui::Console& console, const std::vector<std::string>& args, const Env& env) {
  if (args.empty()) {
    // Started by a double click: test the default site and keep the window
    // open, so a failure line only follows after Enter.
    Error err = env.test(console, kDefaultBaseURL, kDefaultConnections, {}, testHooks{});
    pause(env.out, env.in);
    return err;
  }
  const std::string command = LowerForMatch(args[0]);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "help" || command == "--help") {
    printHelp(env.out);
    return Error();
  }
  if (command == "-v" || command == "version" || command == "--version") {
    env.out(Sprintf("velquist %s\n", kVersion));
    return Error();
  }
  if (command == "get") return env.get(console, rest);
  if (command == "test") return runTestCommand(console, rest, env);
  return Errorf("未知命令 %q；使用 help 查看帮助", args[0]);
}

consoleMode ConsoleModeFor(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const std::string command = LowerForMatch(args[0]);
  if (command != "test" && command != "get") return {};
  // The command's own parser, silenced: it will speak when the command runs.
  FlagSet fs(command, [](std::string_view) {});
  std::string* json = nullptr;
  bool* quiet = nullptr;
  if (command == "test") {
    testFlags f = defineTestFlags(fs);
    json = f.json;
    quiet = f.quiet;
  } else {
    getFlags f = defineGetFlags(fs);
    json = f.json;
    quiet = f.quiet;
  }
  if (fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return {};
  return {*json == "-", *quiet};
}

std::string UsageText() {
  const std::string lines[] = {
      "用法：",
      "  velquist.exe                         双击运行默认线路测试",
      "  velquist.exe test --no-pause        测试默认站点",
      "  velquist.exe test --base-url URL     测试指定部署站点",
      "  velquist.exe get [选项] URL          测速后下载文件",
      "",
      "测速选项：",
      "  -connections 4           并发分段测速连接数，范围 1-8",
      "  -ips IP1,IP2             增加自定义候选入口",
      "",
      "下载选项：",
      "  -o 文件名                 指定保存位置",
      "  -connections 0           自动选择并发数，也可指定 1-8",
      "  -ips IP1,IP2             增加自定义候选入口",
      "  -sha256 十六进制值       下载完成后核对文件",
      "  -force                    覆盖已经存在的目标文件",
      "",
      "示例：",
      "  velquist.exe get -o resource.zip -connections 4 \\",
      std::string("    ") + kDefaultBaseURL + "/files/resource.zip",
  };
  std::string text = lines[0];
  for (size_t i = 1; i < std::size(lines); ++i) text += "\n" + lines[i];
  return text;
}

void printHelp() { printHelp(ui::WriteStdout); }

void printHelp(const TextOut& out) { out(UsageText() + "\n"); }

std::vector<std::string> splitIPs(std::string_view text) {
  std::vector<std::string> pieces;
  // Pieces arrive as views into `text`; emplace_back makes the copy that outlives it.
  auto add = [&](std::string_view piece) {
    piece = TrimSpace(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    // DecodeRune moves `i` past the character, so `at` keeps where it began. In "a，b" the
    // full-width comma starts at 1 and takes three bytes: the piece is text[0, 1) and the next one
    // starts at 4.
    size_t at = i;
    char32_t r = DecodeRune(text, &i);
    if (r == ',' || r == ';' || r == 0xFF0C || r == '\n' || r == '\r') {
      add(text.substr(start, at - start));
      start = i;
    }
  }
  // The last piece has no separator after it; for an empty text it is empty and dropped.
  add(text.substr(start));
  return pieces;
}

void pause() { pause(ui::WriteStdout, ReadStdin); }

void pause(const TextOut& out, const TextIn& in) {
  out("按回车键关闭窗口……\n");
  // What was read, and any error, does not matter: this only waits.
  char buf[4096];
  for (;;) {
    std::ptrdiff_t n = in(buf, sizeof buf);
    if (n <= 0) return;
    // The line feed may sit anywhere in what was read, or come after several full buffers, so each
    // read is searched whole. Bytes behind it in the same read are dropped.
    if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) return;
  }
}

}  // namespace velquist::cli
