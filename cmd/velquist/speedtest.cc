#include "cmd/velquist/speedtest.h"

#include "internal/base/format.h"

namespace velquist::cli {

Error runTest(ui::Console& /*console*/, const std::string& /*base_url*/, int connections,
              const std::vector<std::string>& /*extra_ips*/) {
  if (connections < 1 || connections > kMaxTestConnections) {
    return Errorf("并发测试连接数必须在 1-%d 之间", kMaxTestConnections);
  }
  // The measuring stages are not part of this build yet; say so plainly
  // rather than pretend a test ran.
  return Error::New("线路测试尚未在此版本中提供");
}

}  // namespace velquist::cli
