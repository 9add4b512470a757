// The resume state: its exact text, reading it back, and acceptance.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/temp_dir.h"
#include "internal/download/download_internal.h"

namespace velquist::download {
namespace {

TEST(StateTextTest, ExactLayout) {
  resumeState st{"https://h/a?x=<1>&y=\"2\"", "\"abc\"", 10485760, 4194304, {true, false, false}};
  EXPECT_EQ(encodeState(st),
            "{\n"
            "  \"url\": \"https://h/a?x=\\u003c1\\u003e\\u0026y=\\\"2\\\"\",\n"
            "  \"etag\": \"\\\"abc\\\"\",\n"
            "  \"size\": 10485760,\n"
            "  \"chunk_size\": 4194304,\n"
            "  \"done\": [\n"
            "    true,\n"
            "    false,\n"
            "    false\n"
            "  ]\n"
            "}\n");
  // No ETag: the key is left out.
  resumeState bare{"/f", "", 5, 4194304, {}};
  EXPECT_EQ(encodeState(bare),
            "{\n  \"url\": \"/f\",\n  \"size\": 5,\n  \"chunk_size\": 4194304,\n  \"done\": []\n}\n");
  // A Last-Modified date follows the ETag's place, with or without one.
  resumeState dated{"/f", "\"e\"", 5, 4194304, {true}, "Tue, 14 Nov 2023 22:13:20 GMT"};
  EXPECT_EQ(encodeState(dated),
            "{\n  \"url\": \"/f\",\n  \"etag\": \"\\\"e\\\"\",\n"
            "  \"last_modified\": \"Tue, 14 Nov 2023 22:13:20 GMT\",\n"
            "  \"size\": 5,\n  \"chunk_size\": 4194304,\n  \"done\": [\n    true\n  ]\n}\n");
  dated.ETag.clear();
  EXPECT_EQ(encodeState(dated),
            "{\n  \"url\": \"/f\",\n  \"last_modified\": \"Tue, 14 Nov 2023 22:13:20 GMT\",\n"
            "  \"size\": 5,\n  \"chunk_size\": 4194304,\n  \"done\": [\n    true\n  ]\n}\n");
}

// Each done chunk's checksum follows the marks, one per line, null for a
// chunk not done.
TEST(StateTextTest, SumsFollowTheMarks) {
  resumeState st{"/f", "\"e\"", 9, 4, {true, false, true}, "", {chunkSum(0xe3069283), "", chunkSum(7)}};
  EXPECT_EQ(encodeState(st),
            "{\n  \"url\": \"/f\",\n  \"etag\": \"\\\"e\\\"\",\n  \"size\": 9,\n  \"chunk_size\": 4,\n"
            "  \"done\": [\n    true,\n    false,\n    true\n  ],\n"
            "  \"sums\": [\n    \"e3069283\",\n    null,\n    \"00000007\"\n  ]\n}\n");
  auto [back, err] = decodeState(encodeState(st));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(back, st);
  for (const char* bad : {"{\"sums\": [1]}", "{\"sums\": \"x\"}", "{\"sums\": [true]}"}) {
    EXPECT_TRUE(decodeState(bad).second) << bad;
  }
}

TEST(StateTextTest, RoundTrip) {
  for (const resumeState& st : {resumeState{"https://h/文件?a=<&>", "W/\"x\"", 1, 2, {true}},
                                resumeState{"u", "", 9223372036854775807, 16777216, {false, true, false, true}},
                                resumeState{"u", "", 3, 1, {true, true, true}, "Tue, 14 Nov 2023 22:13:20 GMT"}}) {
    auto [back, err] = decodeState(encodeState(st));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(back, st);
  }
}

TEST(StateTextTest, Decoding) {
  // Unknown keys ignored, missing keys empty, nulls as missing.
  auto [st, err] = decodeState(R"({"other": [1, {}], "size": 7, "etag": null, "done": [true, null]})");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(st, (resumeState{"", "", 7, 0, {true, false}}));
  // A record written before the date was kept reads with none.
  auto [old, old_err] = decodeState("{\"url\": \"u\", \"etag\": \"\\\"e\\\"\", \"size\": 9, \"chunk_size\": 4, \"done\": []}");
  ASSERT_TRUE(old_err.ok()) << old_err.message();
  EXPECT_EQ(old, (resumeState{"u", "\"e\"", 9, 4, {}}));

  for (const char* bad : {"", "not json", "[]", "{\"url\": 5}", "{\"size\": \"5\"}", "{\"size\": 1.5}",
                          "{\"size\": 9223372036854775808}", "{\"chunk_size\": true}", "{\"done\": [1]}",
                          "{\"done\": {}}", "{\"etag\": []}", "{} trailing", "{\"last_modified\": 1}",
                          "{\"size\": 1e3}", "{\"size\": -}", "{\"done\": [true,]}", "{\"a\": [}"}) {
    EXPECT_TRUE(decodeState(bad).second) << bad;
  }
  std::string with_nul = "{\"size\": 1}";
  with_nul += '\0';
  with_nul += "garbage";
  EXPECT_TRUE(decodeState(with_nul).second);
}

TEST(StateTextTest, Compatible) {
  const resumeState want{"https://h/f?v=1", "\"e\"", 10, 4, {false, false, false}};
  struct Case {
    const char* what;
    resumeState loaded;
    bool ok;
  };
  const Case cases[] = {
      {"same, with progress", {"https://h/f?v=1", "\"e\"", 10, 4, {true, false, true}}, true},
      {"other query", {"https://h/f?v=2", "\"e\"", 10, 4, {true, false, true}}, false},
      {"other etag", {"https://h/f?v=1", "\"f\"", 10, 4, {true, false, true}}, false},
      {"etag now absent", {"https://h/f?v=1", "", 10, 4, {true, false, true}}, false},
      {"other size", {"https://h/f?v=1", "\"e\"", 11, 4, {true, false, true}}, false},
      {"other chunking", {"https://h/f?v=1", "\"e\"", 10, 8, {true, false, true}}, false},
      {"too few marks", {"https://h/f?v=1", "\"e\"", 10, 4, {true, false}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(compatible(c.loaded, want), c.ok) << c.what;
}

// Which validator identifies the bytes of an earlier run: a strong ETag, or
// else the Last-Modified date; with neither, nothing from before is trusted.
TEST(StateTextTest, CompatibleOnlyWithAValidator) {
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT", later = "Tue, 14 Nov 2023 23:13:20 GMT";
  auto rec = [](std::string etag, std::string last_modified) {
    return resumeState{"u", std::move(etag), 10, 4, {true, false, false}, std::move(last_modified)};
  };
  struct Case {
    const char* what;
    resumeState loaded;
    resumeState expected;
    bool ok;
  };
  const Case cases[] = {
      {"no validator at all", rec("", ""), rec("", ""), false},
      {"same Last-Modified, no ETag", rec("", lm), rec("", lm), true},
      {"other Last-Modified, no ETag", rec("", lm), rec("", later), false},
      {"Last-Modified now, none before", rec("", ""), rec("", lm), false},
      {"Last-Modified before, none now", rec("", lm), rec("", ""), false},
      {"strong ETag, Last-Modified not recorded", rec("\"e\"", ""), rec("\"e\"", lm), true},
      {"strong ETag, other Last-Modified", rec("\"e\"", lm), rec("\"e\"", later), true},
      {"weak ETag alone", rec("W/\"e\"", ""), rec("W/\"e\"", ""), false},
      {"weak ETag and the same Last-Modified", rec("W/\"e\"", lm), rec("W/\"e\"", lm), true},
      {"weak ETag and another Last-Modified", rec("W/\"e\"", lm), rec("W/\"e\"", later), false},
  };
  for (const Case& c : cases) EXPECT_EQ(compatible(c.loaded, c.expected), c.ok) << c.what;
}

// The reader walks any nesting without recursion, and the file is bounded
// by what the record for this download can need.
TEST(StateTextTest, HostileTextCostsOnlyItsLength) {
  const std::string deep(4 << 20, '[');
  EXPECT_TRUE(decodeState(deep).second);
  EXPECT_TRUE(decodeState("{\"done\": " + deep + "}").second);
  // Deeply nested unknown members are skipped, not refused.
  std::string nested = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + ", \"size\": 3}";
  auto [st, err] = decodeState(nested);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(st.Size, 3);
}

TEST(StateFileTest, SizeBoundFitsEveryLegitimateRecordAndNoMore) {
  // 1 TiB in 16 MiB chunks; a long URL with characters that escape widely.
  std::string url = "https://h/";
  for (int i = 0; i < 500; ++i) url += "文<&>\x01";
  resumeState big{url, "W/\"" + std::string(200, 'e') + "\"", int64_t{1} << 40, 16 * kMiB,
                  std::vector<bool>(65536, true), "Tue, 14 Nov 2023 22:13:20 GMT"};
  const int64_t limit = stateSizeLimit(big);
  EXPECT_GE(limit, static_cast<int64_t>(encodeState(big).size()) * 2);
  resumeState summed = big;
  summed.Sums.assign(65536, chunkSum(0xffffffff));
  EXPECT_GE(limit, static_cast<int64_t>(encodeState(summed).size()) * 2);
  // What another writer could make of the same record: every string
  // character escaped as \uXXXX, and a deeper indent.
  std::string wide = "{\n        \"url\": \"";
  for (unsigned char c : url) wide += Sprintf("\\u%04x", c);  // at least as long as any escape of it
  wide += "\",\n        \"etag\": \"W/\\\"" + std::string(200, 'e') + "\\\"\",\n        \"size\": 1099511627776,"
          "\n        \"chunk_size\": 16777216,\n        \"done\": [";
  for (int i = 0; i < 65536; ++i) wide += i ? ",\n                true" : "\n                true";
  wide += "\n        ]\n}\n";
  EXPECT_LE(static_cast<int64_t>(wide.size()), limit);
  // A small download's record gets a small bound.
  resumeState small{"https://h/f", "\"e\"", 16 * kMiB, 4 * kMiB, std::vector<bool>(4)};
  EXPECT_LT(stateSizeLimit(small), 128 * 1024);
}

TEST(StateFileTest, SaveReplacesAtomicallyAndLoads) {
  std::string tmp = MakeTempDir("velquist-state-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  std::string path = (dir / "out.bin.state.json").string();
  resumeState a{"u", "\"1\"", 9, 4, {false, false, false}};
  resumeState b{"u", "\"1\"", 9, 4, {true, false, false}};
  ASSERT_TRUE(saveState(path, a).ok());
  ASSERT_TRUE(saveState(path, b).ok());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto [got, err] = loadState(path);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, b);

  // A missing file is no state.
  EXPECT_TRUE(loadState((dir / "none.state.json").string()).second);

  // A file far beyond the bound is refused by its size, before any of it is
  // read: 64 MiB of '[' in the state file's place.
  {
    std::ofstream big(path + ".big", std::ios::binary);
    const std::string block(1 << 20, '[');
    for (int i = 0; i < 64; ++i) big << block;
  }
  auto [huge, huge_err] = loadState(path + ".big", stateSizeLimit(b));
  ASSERT_TRUE(huge_err);
  EXPECT_NE(huge_err.message().find("at most"), std::string::npos) << huge_err.message();
  EXPECT_TRUE(loadState(path + ".big").second) << "the default bound refuses it too";
  // A record just within its bound still loads.
  EXPECT_EQ(loadState(path, static_cast<int64_t>(encodeState(b).size())).first, b);
  EXPECT_TRUE(loadState(path, static_cast<int64_t>(encodeState(b).size()) - 1).second);

  // A directory in the temporary file's place: the old record survives.
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_TRUE(saveState(path, a));
  EXPECT_EQ(loadState(path).first, b);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velquist::download
