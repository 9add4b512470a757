#include "cmd/velquist/ip_list.h"

#include "cmd/velquist/run.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/probe/cache_dir.h"

namespace velquist::cli {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The file's entries; a "#" comment ends at the line's end, so each line is
// cut before it is split.
std::pair<std::vector<std::string>, Error> fileEntries(const std::string& path) {
  std::string data;
  // Never blocks: a FIFO or a device named by mistake is refused unread.
  if (!probe::readRegularFile(path, kMaxAddressListBytes, &data)) {
    return {{}, Errorf("无法读取地址列表文件 %q（需为 1 MiB 以内的普通文件）", path)};
  }
  std::string_view text = data;
  // Notepad saves UTF-8 with a byte order mark, which is no white space.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    for (std::string& entry : splitIPs(line.substr(0, line.find('#')))) {
      // One level only: a list that names lists could name itself.
      if (entry.starts_with('@')) return {{}, Errorf("地址列表文件 %q 不能再引用文件：%q", path, entry)};
      out.push_back(std::move(entry));
    }
  }
  return {out, Error()};
}

}  // namespace

std::pair<std::vector<std::string>, Error> userAddresses(std::string_view option) {
  std::vector<std::string> out;
  for (std::string& entry : splitIPs(option)) {
    if (!entry.starts_with('@')) {
      out.push_back(std::move(entry));
      continue;
    }
    auto [listed, err] = fileEntries(std::string(TrimSpace(std::string_view(entry).substr(1))));
    if (err) return {{}, err};
    out.insert(out.end(), listed.begin(), listed.end());
  }
  return {out, Error()};
}

}  // namespace velquist::cli
