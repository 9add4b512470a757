#include "cmd/velquist/ip_list.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cmd/velquist/download.h"
#include "cmd/velquist/run.h"
#include "internal/base/format.h"
#include "internal/base/temp_dir.h"

namespace velquist::cli {
namespace {

using Args = std::vector<std::string>;

// A temporary directory for the list files, removed with everything in it.
struct ListDir {
  std::string path = MakeTempDir("velquist-iplist-");
  ~ListDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

// Replaces every "{dir}" in `text` with the directory.
std::string InDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// The directory as it appears inside a quoted message: Windows' backslashes
// come out escaped.
std::string QuotedDir(const std::string& dir) {
  std::string q = Quote(dir);
  return q.substr(1, q.size() - 2);
}

TEST(UserAddresses, ListsAndPlainEntries) {
  ListDir dir;
  ASSERT_FALSE(dir.path.empty());
  dir.Write("edges.txt",
            "\xEF\xBB\xBF# 常用入口\r\n"
            "1.1.1.1，2.2.2.2 # 两个\r\n"
            "\r\n"
            "   \n"
            "3.3.3.3;4.4.4.4\r5.5.5.5#\n"
            "#6.6.6.6\n"
            "\t104.16.0.0/24 ,, 2606:4700::1\n"
            "not an address");
  dir.Write("empty.txt", "");
  dir.Write("comments.txt", "# nothing\n#here, at all\n");
  const Args from_file = {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5",
                          "104.16.0.0/24", "2606:4700::1", "not an address"};
  struct Case {
    std::string option;
    Args want;
  };
  Args mixed = {"9.9.9.9"};
  mixed.insert(mixed.end(), from_file.begin(), from_file.end());
  mixed.push_back("8.8.8.8");
  const Case cases[] = {
      {"@{dir}/edges.txt", from_file},
      {"9.9.9.9,@{dir}/edges.txt\n8.8.8.8", mixed},
      {"@ {dir}/empty.txt ;@{dir}/comments.txt，7.7.7.7", {"7.7.7.7"}},
      {"a@b, 1.2.3.0/30", {"a@b", "1.2.3.0/30"}},  // only a leading "@" names a file
  };
  for (const Case& c : cases) {
    const std::string option = InDir(c.option, dir.path);
    auto [got, err] = userAddresses(option);
    EXPECT_TRUE(err.ok()) << option << ": " << err.message();
    EXPECT_EQ(got, c.want) << option;
  }
}

TEST(UserAddresses, UnreadableListsFail) {
  ListDir dir;
  ASSERT_FALSE(dir.path.empty());
  dir.Write("big.txt", std::string(kMaxAddressListBytes + 1, '\n'));
  dir.Write("nested.txt", "1.1.1.1\n @other.txt # more\n");
  std::vector<std::pair<std::string, std::string>> cases = {
      // The name is quoted, its control characters escaped.
      {"1.1.1.1,@{dir}/no\tsuch.txt", "无法读取地址列表文件 \"{dir}/no\\tsuch.txt\"（需为 1 MiB 以内的普通文件）"},
      {"@{dir}", "无法读取地址列表文件 \"{dir}\"（需为 1 MiB 以内的普通文件）"},
      {"@{dir}/big.txt", "无法读取地址列表文件 \"{dir}/big.txt\"（需为 1 MiB 以内的普通文件）"},
      {"@", "无法读取地址列表文件 \"\"（需为 1 MiB 以内的普通文件）"},
      {"@{dir}/nested.txt", "地址列表文件 \"{dir}/nested.txt\" 不能再引用文件：\"@other.txt\""},
  };
#ifndef _WIN32
  // A FIFO with no writer would hang a reader that opened it.
  ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
  cases.push_back({"@{dir}/fifo", "无法读取地址列表文件 \"{dir}/fifo\"（需为 1 MiB 以内的普通文件）"});
#endif
  for (const auto& [option, message] : cases) {
    auto [got, err] = userAddresses(InDir(option, dir.path));
    ASSERT_FALSE(err.ok()) << option;
    EXPECT_EQ(err.message(), InDir(message, QuotedDir(dir.path)));
    EXPECT_EQ(got, Args{}) << option;
  }
}

// Both commands refuse an unreadable list before they send anything: test
// never starts (only the pause remains), get shows no stage and leaves the
// output alone.
TEST(UserAddresses, CommandsStopBeforeAnyRequest) {
  ListDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string missing = dir.path + "/missing.txt";
  const std::string message = "无法读取地址列表文件 \"" + QuotedDir(missing) + "\"（需为 1 MiB 以内的普通文件）";

  for (bool no_pause : {false, true}) {
    std::string console_text, out;
    int tests = 0;
    ui::Console console([&](std::string_view s) { console_text += s; });
    Env env;
    env.out = [&](std::string_view s) { out += s; };
    env.err = [](std::string_view) {};
    env.in = [](char*, size_t) -> std::ptrdiff_t { return 0; };
    env.test = [&](ui::Console&, const std::string&, int, const Args&, const testHooks&) {
      ++tests;
      return Error();
    };
    Args args = {"test", "-ips", "1.1.1.1,@" + missing};
    if (no_pause) args.push_back("-no-pause");
    Error err = run(console, args, env);
    EXPECT_EQ(err.message(), message);
    EXPECT_EQ(tests, 0);
    EXPECT_EQ(out, no_pause ? "" : "按回车键关闭窗口……\n");
    EXPECT_EQ(console_text, "");
  }

  std::string console_text;
  ui::Console console([&](std::string_view s) { console_text += s; });
  const std::string output = dir.path + "/f.bin";
  Error err = runDownload(console, {"-ips", "@" + missing, "-o", output, "https://127.0.0.1:9/f.bin"},
                          [](std::string_view) {});
  EXPECT_EQ(err.message(), message);
  EXPECT_EQ(console_text, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 0);
}

}  // namespace
}  // namespace velquist::cli
