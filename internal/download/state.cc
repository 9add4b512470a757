// The resume state file of a chunked download.
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json_text.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {

namespace {

// A state file for a file of several terabytes in the smallest chunks stays
// far below this; anything larger is not one of ours.
constexpr int64_t kMaxStateFile = 64 * kMiB;

Error typeError(const char* key) { return Error::New(Sprintf("状态文件字段 %s 的类型不正确", key)); }

bool readInt64(const nlohmann::json& v, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

std::string encodeState(const resumeState& st) {
  std::string out = "{\n  \"url\": ";
  AppendJSONString(&out, st.URL);
  if (!st.ETag.empty()) {
    out += ",\n  \"etag\": ";
    AppendJSONString(&out, st.ETag);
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
  out += "\n}\n";
  return out;
}

std::pair<resumeState, Error> decodeState(const std::string& text) {
  // The JSON reader takes a NUL byte for the end of its input; valid JSON
  // never holds one raw, so text with one is broken whatever follows.
  nlohmann::json doc = text.find('\0') != std::string::npos ? nlohmann::json(nlohmann::json::value_t::discarded)
                                                             : nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return {resumeState{}, Error::New("状态文件不是有效的 JSON")};
  if (!doc.is_object()) return {resumeState{}, Error::New("状态文件不是 JSON 对象")};
  resumeState st;
  // A null value leaves its field empty, as a missing key does.
  auto field = [&doc](const char* key) -> const nlohmann::json* {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* v = field("url")) {
    if (!v->is_string()) return {resumeState{}, typeError("url")};
    st.URL = v->get<std::string>();
  }
  if (const auto* v = field("etag")) {
    if (!v->is_string()) return {resumeState{}, typeError("etag")};
    st.ETag = v->get<std::string>();
  }
  if (const auto* v = field("size"); v && !readInt64(*v, &st.Size)) return {resumeState{}, typeError("size")};
  if (const auto* v = field("chunk_size"); v && !readInt64(*v, &st.ChunkSize)) {
    return {resumeState{}, typeError("chunk_size")};
  }
  if (const auto* v = field("done")) {
    if (!v->is_array()) return {resumeState{}, typeError("done")};
    st.Done.reserve(v->size());
    for (const auto& e : *v) {
      if (!e.is_boolean() && !e.is_null()) return {resumeState{}, typeError("done")};
      st.Done.push_back(e.is_boolean() && e.get<bool>());
    }
  }
  return {st, Error()};
}

std::pair<resumeState, Error> loadState(const std::string& path) {
  auto [text, err] = readSmallFile(path, kMaxStateFile);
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

bool compatible(const resumeState& loaded, const resumeState& expected) {
  return loaded.URL == expected.URL && loaded.ETag == expected.ETag && loaded.Size == expected.Size &&
         loaded.ChunkSize == expected.ChunkSize && loaded.Done.size() == expected.Done.size();
}

}  // namespace velquist::download
