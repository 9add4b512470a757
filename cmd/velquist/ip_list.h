// The -ips option of test and get: plain entries and "@PATH" entries that
// name a file holding more of them.
#ifndef VELQUIST_CMD_VELQUIST_IP_LIST_H_
#define VELQUIST_CMD_VELQUIST_IP_LIST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velquist::cli {

// The largest address list file read; a larger one is refused, not cut.
inline constexpr size_t kMaxAddressListBytes = size_t{1} << 20;

// The entries of `option` as splitIPs gives them, except that an entry
// starting with "@" is replaced, in place, by the entries of the file that
// the rest of it names: each line of the file without what follows a "#",
// split the same way, a leading UTF-8 byte order mark ignored. On error no
// entries: a file that is missing, not a regular file, larger than
// kMaxAddressListBytes or unreadable ("无法读取地址列表文件 %q（需为 1 MiB 以内的
// 普通文件）"), or an "@" entry inside a file ("地址列表文件 %q 不能再引用文件：%q").
std::pair<std::vector<std::string>, Error> userAddresses(std::string_view option);

}  // namespace velquist::cli

#endif  // VELQUIST_CMD_VELQUIST_IP_LIST_H_
