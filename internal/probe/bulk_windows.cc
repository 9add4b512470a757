// Schannel is the TLS library here, and the bulk reader is built on
// OpenSSL: every request stays with the general client.
#include "internal/probe/bulk.h"

namespace velquist::probe {

// Empty, but it has to be defined: make_unique in the constructor needs the complete type.
struct bulkClient::Impl {};
class bulkShared {};

bulkClient::bulkClient() : impl_(std::make_unique<Impl>()) {}
bulkClient::~bulkClient() = default;

// Neither callback is called and no buffer is asked for, so the caller can hand the same request
// to the general client from the start.
std::pair<int64_t, Error> bulkClient::Get(const Context&, const Request&,
                                          const std::function<Error(const bulkResponse&)>&,
                                          const std::function<Error(const char*, size_t)>&, int64_t,
                                          const std::function<std::pair<char*, size_t>()>&) {
  return {0, ErrBulkUnsupported()};
}

// Start has no way to return an error, so it gives stream 0 and the refusal comes from Finish.
bulkClient::Stream bulkClient::Start(const Context&, const Request&, std::function<Error(const bulkResponse&)>,
                                     std::function<Error(const char*, size_t)>, int64_t,
                                     std::function<std::pair<char*, size_t>()>) {
  return 0;
}

std::pair<int64_t, Error> bulkClient::Finish(Stream) { return {0, ErrBulkUnsupported()}; }
void bulkClient::Drop(Stream) {}
void bulkClient::Rebind(Stream, const Context&) {}
size_t bulkClient::Pending() const { return 0; }
bool bulkClient::Connected() { return false; }
Duration bulkClient::RoundTrip() const { return Duration::zero(); }
std::shared_ptr<bulkShared> bulkClient::Shared() const { return nullptr; }

// The target is still parsed, so a bad one yields its own error here. A good one yields a null
// client without an error: callers must test the pointer as well.
std::pair<std::unique_ptr<bulkClient>, Error> newBulkClient(const std::string& target_url,
                                                            const std::string& edge_ip, const clientLimits&,
                                                            std::shared_ptr<bulkShared>) {
  auto [target, err] = parsePinTarget(target_url, edge_ip);
  return {nullptr, err};
}

}  // namespace velquist::probe
