// The resume state: its exact text, reading it back, and acceptance.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
}

TEST(StateTextTest, RoundTrip) {
  for (const resumeState& st : {resumeState{"https://h/文件?a=<&>", "W/\"x\"", 1, 2, {true}},
                                resumeState{"u", "", 9223372036854775807, 16777216, {false, true, false, true}}}) {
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

  for (const char* bad : {"", "not json", "[]", "{\"url\": 5}", "{\"size\": \"5\"}", "{\"size\": 1.5}",
                          "{\"size\": 9223372036854775808}", "{\"chunk_size\": true}", "{\"done\": [1]}",
                          "{\"done\": {}}", "{\"etag\": []}", "{} trailing"}) {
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
  EXPECT_TRUE(compatible(resumeState{"u", "", 1, 1, {false}}, resumeState{"u", "", 1, 1, {false}}));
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

  // A directory in the temporary file's place: the old record survives.
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_TRUE(saveState(path, a));
  EXPECT_EQ(loadState(path).first, b);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velquist::download
