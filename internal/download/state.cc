// The resume state file of a chunked download.
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_text.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

Error typeError(const char* key) { return Error::New(Sprintf("状态文件字段 %s 的类型不正确", key)); }

// A JSON integer that fits in 64 bits; a fraction or an exponent is no size.
bool readInt64(JSONReader& r, int64_t* out) {
  std::string_view num;
  if (!r.ReadNumber(&num)) return false;
  auto res = std::from_chars(num.data(), num.data() + num.size(), *out);
  return res.ec == std::errc() && res.ptr == num.data() + num.size();
}

}  // namespace

std::string encodeState(const resumeState& st) {
  std::string out = "{\n  \"url\": ";
  AppendJSONString(&out, st.URL);
  if (!st.ETag.empty()) {
    out += ",\n  \"etag\": ";
    AppendJSONString(&out, st.ETag);
  }
  if (!st.LastModified.empty()) {
    out += ",\n  \"last_modified\": ";
    AppendJSONString(&out, st.LastModified);
  }
  out += Sprintf(",\n  \"size\": %d,\n  \"chunk_size\": %d,\n  \"done\": ", st.Size, st.ChunkSize);
  if (st.Done.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < st.Done.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      out += st.Done[i] ? "true" : "false";
    }
    out += "\n  ]";
  }
  if (!st.Sums.empty()) {
    out += ",\n  \"sums\": [";
    for (size_t i = 0; i < st.Sums.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      if (st.Sums[i].empty()) {
        out += "null";
      } else {
        AppendJSONString(&out, st.Sums[i]);
      }
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

std::pair<resumeState, Error> decodeState(const std::string& text) {
  const Error not_json = Error::New("状态文件不是有效的 JSON");
  // The reader takes linear time and no stack however the text is nested,
  // so a hostile file costs no more than its (bounded) length.
  {
    JSONReader check(text);
    if (!check.SkipValue() || !check.AtEnd()) return {resumeState{}, not_json};
  }
  JSONReader r(text);
  if (!r.EnterObject()) return {resumeState{}, Error::New("状态文件不是 JSON 对象")};
  resumeState st;
  std::string name;
  while (r.NextMember(&name)) {
    // A null value leaves its field empty, as a missing key does.
    if (r.ReadNull()) continue;
    if (name == "url") {
      if (!r.ReadString(&st.URL)) return {resumeState{}, typeError("url")};
    } else if (name == "etag") {
      if (!r.ReadString(&st.ETag)) return {resumeState{}, typeError("etag")};
    } else if (name == "last_modified") {
      if (!r.ReadString(&st.LastModified)) return {resumeState{}, typeError("last_modified")};
    } else if (name == "size") {
      if (!readInt64(r, &st.Size)) return {resumeState{}, typeError("size")};
    } else if (name == "chunk_size") {
      if (!readInt64(r, &st.ChunkSize)) return {resumeState{}, typeError("chunk_size")};
    } else if (name == "done") {
      if (!r.EnterArray()) return {resumeState{}, typeError("done")};
      st.Done.clear();
      while (r.NextElement()) {
        bool b = false;
        if (r.ReadNull()) {
          st.Done.push_back(false);
        } else if (r.ReadBool(&b)) {
          st.Done.push_back(b);
        } else {
          return {resumeState{}, typeError("done")};
        }
      }
    } else if (name == "sums") {
      if (!r.EnterArray()) return {resumeState{}, typeError("sums")};
      st.Sums.clear();
      while (r.NextElement()) {
        std::string sum;
        if (r.ReadNull()) {
          st.Sums.emplace_back();
        } else if (r.ReadString(&sum)) {
          st.Sums.push_back(std::move(sum));
        } else {
          return {resumeState{}, typeError("sums")};
        }
      }
    } else if (!r.SkipValue()) {
      return {resumeState{}, not_json};
    }
  }
  if (!r.ok()) return {resumeState{}, not_json};
  return {st, Error()};
}

std::string chunkSum(uint32_t crc) { return Sprintf("%08x", crc); }

int64_t stateSizeLimit(const resumeState& expected) {
  resumeState widest = expected;
  widest.Done.assign(expected.Done.size(), false);
  widest.Sums.assign(expected.Done.size(), chunkSum(0));
  // Room for another writer's spacing and escapes (up to 12 bytes for a
  // 4-byte character), and for keys this program does not write.
  return static_cast<int64_t>(encodeState(widest).size()) * 4 + 64 * 1024;
}

std::pair<resumeState, Error> loadState(const std::string& path, int64_t max) {
  auto [text, err] = readSmallFile(path, max);
  if (err) return {resumeState{}, err};
  return decodeState(text);
}

Error saveState(const std::string& path, const resumeState& st) {
  const std::string tmp = path + ".tmp";
  // A fresh file each time: whatever else is at the temporary name (a link
  // leading out of the directory) is replaced, never written through.
  if (Error e = writeFreshFile(tmp, encodeState(st), 0644)) return e;
  // Renaming over the old record, never removing it first, leaves the old
  // record or the new one whenever the process stops.
  return renameReplace(tmp, path);
}

Error stateWriteError(const Error& e) { return Errorf("写入断点续传状态文件失败：%w", e); }

bool compatible(const resumeState& loaded, const resumeState& expected) {
  if (loaded.URL != expected.URL || loaded.ETag != expected.ETag || loaded.Size != expected.Size ||
      loaded.ChunkSize != expected.ChunkSize || loaded.Done.size() != expected.Done.size()) {
    return false;
  }
  // Chunks of an earlier run belong to this one only when a validator says
  // both runs saw the same bytes: a strong ETag does; a weak one promises
  // only equivalent content, so the Last-Modified date must then agree too,
  // as it must when there is no ETag. With neither, nothing is known.
  if (!expected.ETag.empty() && !weakETag(expected.ETag)) return true;
  return !expected.LastModified.empty() && loaded.LastModified == expected.LastModified;
}

}  // namespace velquist::download
