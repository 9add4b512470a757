// The bulk reader against real servers on loopback: the edge farm (HTTPS,
// HTTP/1.1, with faults) and nginx (HTTP/2 over TLS), pinned to an edge
// address while TLS and HTTP keep the name "localhost".
#include "internal/probe/bulk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/sha256.h"
#include "internal/base/temp_dir.h"
#include "internal/probe/testfiles.h"
#include "tools/edgefarm/certs.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::probe {
namespace {

using namespace std::chrono_literals;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;
using edgefarm::GenByte;
using edgefarm::NginxProcess;

class IgnoreSigpipe : public ::testing::Environment {
 public:
  // As the program does: a server that hangs up must not end the process.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
::testing::Environment* const sigpipe_env = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

constexpr int64_t kNoLimit = int64_t{1} << 40;

int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::unique_ptr<bulkClient> MustBulkClient(const std::string& url, const std::string& edge,
                                           const clientLimits& limits = clientLimits{}) {
  auto [c, err] = newBulkClient(url, edge, limits);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(c, nullptr) << url << " via " << edge;
  return std::move(c);
}

Request GetRequest(const std::string& url, const std::string& range = "") {
  Request r;
  r.url = url;
  r.headers = {{"Accept-Encoding", "identity"}};
  if (!range.empty()) r.headers.emplace_back("Range", range);
  return r;
}

// How one Get is driven.
struct FetchOptions {
  std::optional<Context> ctx;  // none: a minute from the Get's start, so every Get ends
  int64_t limit = kNoLimit;
  Error check_error;        // returned by check when set
  int fail_sink_call = 0;   // this call of the sink (1-based) returns sink_error; 0: none
  Error sink_error;
  std::atomic<int64_t>* sunk = nullptr;  // also counts the bytes the sink took, for other threads
  // When set, the sink offers a space of its own this large, filled and
  // emptied as a write buffer is (the download's way).
  size_t room = 0;
};

// What one Get did.
struct Fetched {
  int64_t n = 0;
  Error err;
  std::string body;   // every byte the sink took
  int checks = 0;     // calls of check
  int sink_calls = 0;
  int in_place = 0;   // calls of the sink with bytes already in its space
  bulkResponse resp;  // as check saw it
  Clock::duration took{};
};

Fetched Fetch(bulkClient& client, const Request& req, const FetchOptions& o = FetchOptions()) {
  Fetched f;
  auto check = [&](const bulkResponse& r) {
    f.checks++;
    f.resp = r;
    return o.check_error;
  };
  std::string space(o.room, '\0');
  size_t filled = 0;
  auto sink = [&](const char* p, size_t n) {
    if (++f.sink_calls == o.fail_sink_call) return o.sink_error;
    if (p == space.data() + filled) {
      f.in_place++;
      EXPECT_LE(n, space.size() - filled) << "past the space offered";
      filled = (filled + n) % space.size();
    }
    f.body.append(p, n);
    if (o.sunk) o.sunk->fetch_add(static_cast<int64_t>(n));
    return Error();
  };
  std::function<std::pair<char*, size_t>()> room;
  if (o.room > 0) room = [&] { return std::pair<char*, size_t>(space.data() + filled, space.size() - filled); };
  auto t0 = Clock::now();
  const Context ctx = o.ctx ? *o.ctx : WithTimeout(Context(), 60s);
  std::tie(f.n, f.err) = client.Get(ctx, req, check, sink, o.limit, room);
  f.took = Clock::now() - t0;
  return f;
}

// A request started on a client (Start), and what it got.
struct Flight {
  bulkClient::Stream s = 0;
  std::string body;
  int sink_calls = 0;
  int checks = 0;
  bulkResponse resp;
  int64_t n = 0;
  Error err;
};

void StartFlight(bulkClient& c, const Context& ctx, const Request& req, Flight* f) {
  f->s = c.Start(
      ctx, req,
      [f](const bulkResponse& r) {
        f->checks++;
        f->resp = r;
        return Error();
      },
      [f](const char* p, size_t n) {
        f->body.append(p, n);
        f->sink_calls++;
        return Error();
      },
      kNoLimit);
}

void FinishFlight(bulkClient& c, Flight* f) { std::tie(f->n, f->err) = c.Finish(f->s); }

std::string RangeOf(int64_t first, int64_t size) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + size - 1);
}

// Where `got` first differs from the bytes byte_at(first), byte_at(first+1)...;
// -1 when it does not.
int64_t FirstMismatch(const std::string& got, int64_t first, const std::function<char(int64_t)>& byte_at) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != byte_at(first + static_cast<int64_t>(i))) return static_cast<int64_t>(i);
  }
  return -1;
}

std::string Sha256Hex(const std::string& data) {
  sha256Hasher h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

// The log lines of `event` for `edge`.
std::vector<nlohmann::json> EdgeLog(const FarmProcess& farm, const std::string& event, const std::string& edge) {
  std::vector<nlohmann::json> out;
  for (auto& line : farm.ReadLog(event)) {
    if (line["edge"] == edge) out.push_back(line);
  }
  return out;
}

// Requests that end a body early, each followed by a ranged Get on the same
// client: whatever was left of the aborted body must not leak into it.
// `url` serves `size` bytes, byte i being byte_at(i).
void ExpectAbortsLeaveClientUsable(bulkClient& client, const std::string& url, int64_t size,
                                   const std::function<char(int64_t)>& byte_at) {
  const Error refused = Error::New("not the answer wanted");
  const Error disk_full = Error::New("no space left on device");
  struct Case {
    const char* what;
    FetchOptions options;
    int64_t want_n;        // -1: whatever the sink's first call took
    const Error* want_same;  // the very error returned, when set
    bool too_long;
  };
  Case cases[] = {
      {"check refuses the head", {.check_error = refused}, 0, &refused, false},
      {"the sink fails on its second call", {.fail_sink_call = 2, .sink_error = disk_full}, -1, &disk_full, false},
      {"a limit far below the body", {.limit = 100000}, 100000, nullptr, true},
      {"a limit one byte short", {.limit = size - 1}, size - 1, nullptr, true},
      {"a limit of exactly the body", {.limit = size}, size, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fetched f = Fetch(client, GetRequest(url), c.options);
    EXPECT_EQ(f.checks, 1);
    EXPECT_EQ(f.resp.StatusCode, 200);
    EXPECT_EQ(f.resp.ContentLength, size);
    if (c.want_same) {
      EXPECT_TRUE(f.err.SameAs(*c.want_same)) << f.err.message();
    } else if (c.too_long) {
      EXPECT_TRUE(f.err.Is(ErrBodyTooLong())) << f.err.message();
    } else {
      EXPECT_TRUE(f.err.ok()) << f.err.message();
    }
    if (c.options.check_error) {
      EXPECT_EQ(f.sink_calls, 0) << "a refused head's body reached the sink";
    }
    if (c.options.fail_sink_call) {
      EXPECT_EQ(f.sink_calls, 2) << "the sink was called after it failed, or the body came in one piece";
      EXPECT_GT(f.body.size(), 0u);
      EXPECT_LT(static_cast<int64_t>(f.body.size()), size);
    }
    const int64_t want_n = c.want_n >= 0 ? c.want_n : static_cast<int64_t>(f.body.size());
    EXPECT_EQ(f.n, want_n);
    EXPECT_EQ(static_cast<int64_t>(f.body.size()), want_n);
    EXPECT_EQ(FirstMismatch(f.body, 0, byte_at), -1);

    Fetched next = Fetch(client, GetRequest(url, "bytes=5000-9999"));
    ASSERT_TRUE(next.err.ok()) << "the Get after: " << next.err.message();
    EXPECT_EQ(next.resp.StatusCode, 206);
    EXPECT_EQ(next.n, 5000);
    ASSERT_EQ(next.body.size(), 5000u);
    EXPECT_EQ(FirstMismatch(next.body, 5000, byte_at), -1);
  }
}

// A CA of the test's own, trusted for its length: a client is built only
// where the CA settings can be read, and an earlier test's CA file is gone.
class OwnCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("velquist-bulk-ca-");
    ASSERT_FALSE(dir_.empty());
    edgefarm::Certificates certs;
    ASSERT_TRUE(edgefarm::MakeCertificates("localhost", &certs).ok());
    ASSERT_TRUE(edgefarm::WriteCertificates(certs, dir_).ok());
    edgefarm::SetTrustedCA(ca_file());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string dir_;
};
using NewBulkClientTest = OwnCATest;
using BulkConnectTest = OwnCATest;

// ---------------------------------------------------------------------------
// Building a client.

TEST_F(NewBulkClientTest, NoBulkPathMeansNoClientAndNoError) {
  struct Case {
    const char* url;
    const char* edge;
  } none[] = {
      {"https://localhost:4433/gen/10.bin", ""},
      {"http://localhost:8080/gen/10.bin", "127.0.0.2"},
      {"http://localhost/gen/10.bin", ""},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(std::string(c.url) + " via '" + c.edge + "'");
    auto [client, err] = newBulkClient(c.url, c.edge, clientLimits{});
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(client, nullptr);
  }
  // Nothing is dialled here: an address nobody serves is fine.
  auto [some, some_err] = newBulkClient("https://localhost:4433/gen/10.bin", "192.0.2.7", clientLimits{});
  EXPECT_TRUE(some_err.ok()) << some_err.message();
  EXPECT_NE(some, nullptr);

  struct Bad {
    const char* url;
    const char* edge;
    const char* want;
  } bad[] = {
      {"https://example.com/", "example.com", "无效入口地址 \"example.com\""},
      {"https:///x", "192.0.2.1", "地址缺少域名"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(std::string(c.url) + " via " + c.edge);
    auto [client, err] = newBulkClient(c.url, c.edge, clientLimits{});
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(err.message(), c.want);
  }
}

// ---------------------------------------------------------------------------
// HTTP/1.1 against the edge farm.

class BulkFarmTest : public ::testing::Test {
 protected:
  void StartFarm(std::vector<std::string> edges) {
    FarmOptions o;
    o.edges = std::move(edges);
    farm_ = edgefarm::StartTrustedFarm(std::move(o));
    ASSERT_TRUE(farm_->ok()) << farm_->error();
  }
  std::unique_ptr<FarmProcess> farm_;
};

TEST_F(BulkFarmTest, BodiesArriveExactly) {
  StartFarm({"127.0.0.2", "127.0.0.3,fault=nolen"});
  struct Case {
    const char* edge;
    const char* path;
    const char* range;
    int status;
    int64_t first;
    int64_t size;
    const char* content_range;  // "" for none
    int64_t length;             // declared
  } cases[] = {
      {"127.0.0.2", "/gen/100000.bin", "bytes=1000-70999", 206, 1000, 70000, "bytes 1000-70999/100000", 70000},
      {"127.0.0.2", "/gen/100000.bin", "bytes=99990-", 206, 99990, 10, "bytes 99990-99999/100000", 10},
      {"127.0.0.2", "/gen/3145745.bin", "", 200, 0, 3145745, "", 3145745},
      // Framed by the stream's end.
      {"127.0.0.3", "/gen/300000.bin", "", 200, 0, 300000, "", -1},
  };
  // Through the reader's buffer, and into a space of the sink's own (a
  // small one, so that it fills many times).
  for (const Case& c : cases) for (size_t room : {size_t{0}, size_t{10000}}) {
    SCOPED_TRACE(std::string(c.edge) + " " + c.path + " " + c.range + " room " + std::to_string(room));
    const std::string url = farm_->URL(c.path);
    auto client = MustBulkClient(url, c.edge);
    ASSERT_NE(client, nullptr);
    Request req = GetRequest(url, c.range);
    std::string hooks;
    req.trace.connect_start = [&] { hooks += "connect "; };
    req.trace.tls_done = [&](const Error& e) { hooks += e ? "tls-failed " : "tls "; };
    req.trace.first_byte = [&] { hooks += "first-byte"; };
    FetchOptions o;
    o.room = room;
    Fetched f = Fetch(*client, req, o);
    // A body of known length, longer than one batch, lands in the space.
    if (room > 0 && c.length > (1 << 20)) {
      EXPECT_GT(f.in_place, 0);
    }
    if (room == 0 || c.length < 0) {
      EXPECT_EQ(f.in_place, 0);
    }
    ASSERT_TRUE(f.err.ok()) << f.err.message();
    EXPECT_EQ(hooks, "connect tls first-byte") << "the request that opens the connection hears of it";
    EXPECT_EQ(f.checks, 1);
    EXPECT_EQ(f.resp.StatusCode, c.status);
    EXPECT_EQ(f.resp.Protocol, "HTTP/1.1");
    EXPECT_EQ(f.resp.ContentLength, c.length);
    EXPECT_EQ(HeaderGet(f.resp.Headers, "Content-Range"), c.content_range);
    EXPECT_EQ(f.resp.Headers.count("Accept-Ranges"), 1u) << "names are canonical";
    EXPECT_EQ(f.n, c.size);
    ASSERT_EQ(static_cast<int64_t>(f.body.size()), c.size);
    EXPECT_EQ(FirstMismatch(f.body, c.first, GenByte), -1);

    // The request went to the pinned edge under the site's name.
    auto reqs = EdgeLog(*farm_, "request", c.edge);
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r["sni"], "localhost");
    EXPECT_EQ(r["host"], "localhost:" + std::to_string(farm_->port()));
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["target"], c.path);
    EXPECT_EQ(r["range"], c.range);
  }
}

// Gets on one client share its connection; one the server closed behind
// the last answer is not used again.
TEST_F(BulkFarmTest, GetsShareOneConnection) {
  StartFarm({"127.0.0.2", "127.0.0.3,fault=overflow:5#1", "127.0.0.4,fault=overflow:5#1"});
  {
    const std::string url = farm_->URL("/gen/100000.bin");
    auto client = MustBulkClient(url, "127.0.0.2");
    ASSERT_NE(client, nullptr);
    const std::pair<const char*, int64_t> ranges[] = {
        {"bytes=0-9999", 0}, {"bytes=10000-19999", 10000}, {"", 0}, {"bytes=50000-50000", 50000}};
    for (const auto& [range, first] : ranges) {
      SCOPED_TRACE(range);
      Request req = GetRequest(url, range);
      int connects = 0, first_bytes = 0;
      req.trace.connect_start = [&] { connects++; };
      req.trace.first_byte = [&] { first_bytes++; };
      Fetched f = Fetch(*client, req);
      ASSERT_TRUE(f.err.ok()) << f.err.message();
      EXPECT_EQ(connects, first == 0 && range[0] == 'b' ? 1 : 0) << "only the first request connects";
      EXPECT_EQ(first_bytes, 1);
      EXPECT_EQ(f.n, f.resp.ContentLength);
      EXPECT_EQ(static_cast<int64_t>(f.body.size()), f.resp.ContentLength);
      EXPECT_EQ(FirstMismatch(f.body, first, GenByte), -1);
    }
    EXPECT_EQ(EdgeLog(*farm_, "conn", "127.0.0.2").size(), 1u);
    auto reqs = EdgeLog(*farm_, "request", "127.0.0.2");
    ASSERT_EQ(reqs.size(), std::size(ranges));
    for (const auto& r : reqs) EXPECT_EQ(r["conn"], reqs[0]["conn"]);
  }
  // Five bytes beyond the declared length, then the server hangs up; the
  // longer body is read into the sink's own space, and the five bytes
  // must not stay behind for the next answer.
  struct Case {
    const char* edge;
    int64_t size;
    size_t room;
  };
  for (const Case& c : {Case{"127.0.0.3", 2000, 0}, Case{"127.0.0.4", 3145745, 10000}}) {
    SCOPED_TRACE(c.edge);
    const std::string url = farm_->URL("/gen/" + std::to_string(c.size) + ".bin");
    auto client = MustBulkClient(url, c.edge);
    ASSERT_NE(client, nullptr);
    FetchOptions o;
    o.room = c.room;
    Fetched first = Fetch(*client, GetRequest(url), o);
    ASSERT_TRUE(first.err.ok()) << first.err.message();
    EXPECT_EQ(first.n, c.size);
    ASSERT_EQ(static_cast<int64_t>(first.body.size()), c.size);
    EXPECT_EQ(FirstMismatch(first.body, 0, GenByte), -1);
    std::this_thread::sleep_for(200ms);  // let the hang-up arrive
    Fetched second = Fetch(*client, GetRequest(url), o);
    ASSERT_TRUE(second.err.ok()) << second.err.message();
    EXPECT_EQ(second.resp.StatusCode, 200);
    ASSERT_EQ(static_cast<int64_t>(second.body.size()), c.size);
    EXPECT_EQ(FirstMismatch(second.body, 0, GenByte), -1);
    EXPECT_EQ(EdgeLog(*farm_, "conn", c.edge).size(), 2u);
  }
}

// Requests started together share the client's one connection and come
// back whole, whichever is waited for first. On HTTP/1.1 the next requests
// go out as soon as an answer says the connection stays open, so the server
// has each before the answer before it ends: no round trip between them.
TEST_F(BulkFarmTest, StartedRequestsArePipelined) {
  StartFarm({"127.0.0.2,rate=2000000"});
  const std::string url = farm_->URL("/gen/1000000.bin");
  auto client = MustBulkClient(url, "127.0.0.2");
  ASSERT_NE(client, nullptr);
  const Context ctx = WithTimeout(Context(), 60s);
  constexpr int64_t kPart = 300000;
  Flight f[3];
  for (int i = 0; i < 3; ++i) StartFlight(*client, ctx, GetRequest(url, RangeOf(i * kPart, kPart)), &f[i]);
  EXPECT_EQ(client->Pending(), 3u);
  // The last one's wait drives the two before it.
  FinishFlight(*client, &f[2]);
  FinishFlight(*client, &f[0]);
  FinishFlight(*client, &f[1]);
  EXPECT_EQ(client->Pending(), 0u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(f[i].err.ok()) << f[i].err.message();
    EXPECT_EQ(f[i].checks, 1);
    EXPECT_EQ(f[i].resp.StatusCode, 206);
    EXPECT_EQ(f[i].n, kPart);
    ASSERT_EQ(static_cast<int64_t>(f[i].body.size()), kPart);
    EXPECT_EQ(FirstMismatch(f[i].body, i * kPart, GenByte), -1);
  }
  EXPECT_EQ(EdgeLog(*farm_, "conn", "127.0.0.2").size(), 1u);
  auto reqs = EdgeLog(*farm_, "request", "127.0.0.2");
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[static_cast<size_t>(i)]["range"], RangeOf(i * kPart, kPart));
  EXPECT_EQ(reqs[0]["next_waiting"], true);
  EXPECT_EQ(reqs[1]["next_waiting"], true);
  EXPECT_EQ(reqs[2]["next_waiting"], false);
  EXPECT_GT(client->RoundTrip(), Duration::zero());

  // A further client of the edge resumes the first one's TLS session.
  auto [second, err] = newBulkClient(url, "127.0.0.2", clientLimits{}, client->Shared());
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(second, nullptr);
  Fetched g = Fetch(*second, GetRequest(url, RangeOf(0, 1000)));
  ASSERT_TRUE(g.err.ok()) << g.err.message();
  auto conns = EdgeLog(*farm_, "conn", "127.0.0.2");
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]["resumed"], false);
  EXPECT_EQ(conns[1]["resumed"], true);
}

// A pipelined request whose connection ends with the answer before it (the
// server sends bytes too many and hangs up) goes again on a new connection;
// one dropped while the answer before it still comes neither reaches its
// sink nor leaves its answer for the next request.
TEST_F(BulkFarmTest, PipelinedRequestsSurviveTheConnectionsEnd) {
  StartFarm({"127.0.0.3,fault=overflow:5#1", "127.0.0.4,rate=2000000"});
  const Context ctx = WithTimeout(Context(), 60s);
  {
    const std::string url = farm_->URL("/gen/100000.bin");
    auto client = MustBulkClient(url, "127.0.0.3");
    ASSERT_NE(client, nullptr);
    Flight a, b;
    StartFlight(*client, ctx, GetRequest(url, RangeOf(0, 50000)), &a);
    StartFlight(*client, ctx, GetRequest(url, RangeOf(50000, 50000)), &b);
    FinishFlight(*client, &b);
    FinishFlight(*client, &a);
    ASSERT_TRUE(a.err.ok()) << a.err.message();
    ASSERT_TRUE(b.err.ok()) << b.err.message();
    EXPECT_EQ(FirstMismatch(a.body, 0, GenByte), -1);
    EXPECT_EQ(a.body.size(), 50000u);
    EXPECT_EQ(FirstMismatch(b.body, 50000, GenByte), -1);
    EXPECT_EQ(b.body.size(), 50000u);
    EXPECT_EQ(EdgeLog(*farm_, "conn", "127.0.0.3").size(), 2u);
  }
  {
    const std::string url = farm_->URL("/gen/1000000.bin");
    auto client = MustBulkClient(url, "127.0.0.4");
    ASSERT_NE(client, nullptr);
    Flight a, dropped, c;
    StartFlight(*client, ctx, GetRequest(url, RangeOf(0, 300000)), &a);
    StartFlight(*client, ctx, GetRequest(url, RangeOf(300000, 300000)), &dropped);
    StartFlight(*client, ctx, GetRequest(url, RangeOf(600000, 1000)), &c);
    client->Drop(dropped.s);
    FinishFlight(*client, &a);
    FinishFlight(*client, &c);
    ASSERT_TRUE(a.err.ok()) << a.err.message();
    EXPECT_EQ(a.body.size(), 300000u);
    EXPECT_EQ(FirstMismatch(a.body, 0, GenByte), -1);
    ASSERT_TRUE(c.err.ok()) << c.err.message();
    EXPECT_EQ(c.body.size(), 1000u);
    EXPECT_EQ(FirstMismatch(c.body, 600000, GenByte), -1);
    EXPECT_EQ(dropped.sink_calls, 0);
    EXPECT_EQ(dropped.checks, 0);
  }
}

TEST_F(BulkFarmTest, AbortedBodiesLeaveTheClientUsable) {
  StartFarm({"127.0.0.2", "127.0.0.3,fault=status:503#1"});
  const int64_t size = 4000000;
  const std::string url = farm_->URL("/gen/" + std::to_string(size) + ".bin");
  {
    auto client = MustBulkClient(url, "127.0.0.2");
    ASSERT_NE(client, nullptr);
    ExpectAbortsLeaveClientUsable(*client, url, size, GenByte);
  }
  // check sees the status of an error answer, and refusing it keeps its
  // text body from the sink.
  auto client = MustBulkClient(url, "127.0.0.3");
  ASSERT_NE(client, nullptr);
  const Error not_ok = Error::New("status is not 2xx");
  int status = 0;
  auto check = [&](const bulkResponse& r) {
    status = r.StatusCode;
    return r.StatusCode / 100 == 2 ? Error() : not_ok;
  };
  std::string got;
  auto sink = [&](const char* p, size_t n) {
    got.append(p, n);
    return Error();
  };
  Context ctx = WithTimeout(Context(), 60s);
  auto [n, err] = client->Get(ctx, GetRequest(url, "bytes=0-9999"), check, sink, kNoLimit);
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(err.SameAs(not_ok)) << err.message();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(got.empty());
  auto [n2, err2] = client->Get(ctx, GetRequest(url, "bytes=0-9999"), check, sink, kNoLimit);
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(status, 206);
  EXPECT_EQ(n2, 10000);
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(FirstMismatch(got, 0, GenByte), -1);
}

// A body that goes silent, or trickles below the low-speed minimum, ends as
// stalled long before any default limit; a slow but steady one does not.
// No head at all ends at the phase limit for headers.
TEST_F(BulkFarmTest, StallsTricklesAndSlowBodies) {
  StartFarm({"127.0.0.2,fault=stallbody:1000", "127.0.0.3,fault=trickle:100", "127.0.0.4,rate=20000",
             "127.0.0.5,fault=stall"});
  struct Case {
    const char* what;
    const char* edge;
    const char* path;
    Duration stall_limit;
    Duration low_speed_window;
    int64_t low_speed_bytes;
    bool stalled;
    int64_t min_bytes, max_bytes;
    const char* text;  // part of the error's text
  } cases[] = {
      {"silent after 1000 bytes", "127.0.0.2", "/gen/100000.bin", 500ms, 0s, 0, true, 1000, 1000,
       "no data for 500 ms"},
      {"a trickle after 100 bytes", "127.0.0.3", "/gen/30000.bin", 0s, 400ms, 1000, true, 100, 105, " bytes in "},
      {"slow and steady, stall limit", "127.0.0.4", "/gen/30000.bin", 500ms, 0s, 0, false, 30000, 30000, ""},
      {"slow and steady, low-speed rule", "127.0.0.4", "/gen/30000.bin", 0s, 400ms, 1000, false, 30000, 30000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = farm_->URL(c.path);
    auto client = MustBulkClient(url, c.edge);
    ASSERT_NE(client, nullptr);
    Request req = GetRequest(url);
    req.stall_limit = c.stall_limit;
    req.low_speed_window = c.low_speed_window;
    req.low_speed_bytes = c.low_speed_bytes;
    // Ends the case should no rule act: the trickle would take hours.
    Fetched f = Fetch(*client, req, {.ctx = WithTimeout(Context(), 30s)});
    EXPECT_EQ(f.checks, 1);
    EXPECT_GE(static_cast<int64_t>(f.body.size()), c.min_bytes);
    EXPECT_LE(static_cast<int64_t>(f.body.size()), c.max_bytes);
    EXPECT_EQ(f.n, static_cast<int64_t>(f.body.size()));
    EXPECT_EQ(FirstMismatch(f.body, 0, GenByte), -1);
    if (!c.stalled) {
      EXPECT_TRUE(f.err.ok()) << f.err.message();
      continue;
    }
    EXPECT_TRUE(f.err.Is(ErrBodyStalled())) << f.err.message();
    EXPECT_FALSE(f.err.Is(ErrDeadlineExceeded())) << f.err.message();
    EXPECT_NE(f.err.message().find(c.text), std::string::npos) << f.err.message();
    EXPECT_LT(f.took, 10s) << Millis(f.took) << " ms";
  }

  clientLimits quick;
  quick.headers = 300ms;
  const std::string url = farm_->URL("/gen/10.bin");
  auto client = MustBulkClient(url, "127.0.0.5", quick);
  ASSERT_NE(client, nullptr);
  Fetched f = Fetch(*client, GetRequest(url), {.ctx = WithTimeout(Context(), 30s)});
  ASSERT_FALSE(f.err.ok());
  EXPECT_NE(f.err.message().find("net/http: timeout awaiting response headers"), std::string::npos)
      << f.err.message();
  EXPECT_FALSE(f.err.Is(ErrDeadlineExceeded())) << "the backstop, not the phase limit, ended it";
  EXPECT_EQ(f.checks, 0);
  EXPECT_EQ(f.sink_calls, 0);
  EXPECT_LT(f.took, 10s) << Millis(f.took) << " ms";
}

TEST_F(BulkFarmTest, CancelFromAnotherThread) {
  StartFarm({"127.0.0.2,rate=20000", "127.0.0.3,fault=stall"});
  struct Case {
    const char* what;
    const char* edge;
    const char* path;
    int64_t size;
    bool in_body;  // cancel once body bytes have come
  } cases[] = {
      {"inside a slow body", "127.0.0.2", "/gen/2000000.bin", 2000000, true},
      {"waiting for the head", "127.0.0.3", "/gen/10.bin", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = farm_->URL(c.path);
    auto client = MustBulkClient(url, c.edge);
    ASSERT_NE(client, nullptr);
    // The body would take 100 s; the backstop's deadline tells itself apart
    // from the cancellation.
    Context ctx = WithCancel(WithTimeout(Context(), 30s));
    std::atomic<int64_t> sunk{0};
    std::atomic<bool> returned{false};
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      if (c.in_body) {
        for (int i = 0; i < 2000 && sunk.load() == 0 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(200ms);
      cancelled_at = Clock::now();
      ctx.Cancel();
    });
    Fetched f = Fetch(*client, GetRequest(url), {.ctx = ctx, .sunk = &sunk});
    const auto returned_at = Clock::now();
    returned = true;
    canceller.join();
    ASSERT_FALSE(f.err.ok()) << "the whole body came: " << f.body.size();
    EXPECT_TRUE(f.err.Is(ErrCanceled())) << f.err.message();
    EXPECT_FALSE(f.err.Is(ErrDeadlineExceeded())) << f.err.message();
    EXPECT_LT(returned_at - cancelled_at, 10s) << Millis(returned_at - cancelled_at) << " ms after Cancel";
    EXPECT_LT(static_cast<int64_t>(f.body.size()), c.size);
    EXPECT_EQ(FirstMismatch(f.body, 0, GenByte), -1);
    if (c.in_body) {
      EXPECT_GT(f.body.size(), 0u);
      EXPECT_EQ(f.checks, 1);
    } else {
      EXPECT_EQ(f.checks, 0);
    }
  }
}

TEST_F(BulkFarmTest, BodyCutShortIsUnexpectedEOF) {
  StartFarm({"127.0.0.2,fault=cut:700@/gen/2000.bin#1,fault=cut:300000@/gen/1000000.bin#1"});
  struct Case {
    const char* path;
    int64_t size;
    int64_t cut;
  } cases[] = {{"/gen/2000.bin", 2000, 700}, {"/gen/1000000.bin", 1000000, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = farm_->URL(c.path);
    auto client = MustBulkClient(url, "127.0.0.2");
    ASSERT_NE(client, nullptr);
    FetchOptions in_place;
    in_place.room = 64 * 1024;
    Fetched f = Fetch(*client, GetRequest(url), in_place);
    EXPECT_EQ(f.resp.ContentLength, c.size);
    ASSERT_FALSE(f.err.ok()) << "a cut body passed as whole";
    EXPECT_TRUE(f.err.Is(ErrUnexpectedEOF())) << f.err.message();
    EXPECT_FALSE(f.err.Is(ErrEOF())) << f.err.message();
    EXPECT_EQ(f.n, c.cut);
    ASSERT_EQ(static_cast<int64_t>(f.body.size()), c.cut);
    EXPECT_EQ(FirstMismatch(f.body, 0, GenByte), -1);

    // The broken connection is not the client's end.
    Fetched again = Fetch(*client, GetRequest(url));
    ASSERT_TRUE(again.err.ok()) << again.err.message();
    ASSERT_EQ(static_cast<int64_t>(again.body.size()), c.size);
    EXPECT_EQ(FirstMismatch(again.body, 0, GenByte), -1);
  }
}

// What is not a GET of the client's site answered without a redirect goes
// back to the general client untouched; the client goes on with the rest.
TEST_F(BulkFarmTest, OtherRequestsAreLeftToTheGeneralClient) {
  StartFarm({"127.0.0.2,fault=redirect:http@/gen/10.bin"});
  const std::string port = std::to_string(farm_->port());
  const std::string other_port = std::to_string(farm_->port() == 65535 ? 1 : farm_->port() + 1);
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    bool sent;  // it reaches the server
  } cases[] = {
      {"a redirect", "GET", farm_->URL("/gen/10.bin"), true},
      {"not a GET", "HEAD", farm_->URL("/gen/100.bin"), false},
      {"another host", "GET", "https://other.test:" + port + "/gen/100.bin", false},
      {"another port", "GET", "https://localhost:" + other_port + "/gen/100.bin", false},
      {"cleartext", "GET", "http://localhost:" + port + "/gen/100.bin", false},
  };
  auto client = MustBulkClient(farm_->URL("/gen/10.bin"), "127.0.0.2");
  ASSERT_NE(client, nullptr);
  size_t want_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request req = GetRequest(c.url);
    req.method = c.method;
    Fetched f = Fetch(*client, req);
    EXPECT_TRUE(f.err.Is(ErrBulkUnsupported())) << f.err.message();
    EXPECT_EQ(f.n, 0);
    EXPECT_EQ(f.sink_calls, 0);
    if (!c.sent) {
      EXPECT_EQ(f.checks, 0);
    }
    want_requests += c.sent ? 1 : 0;

    Fetched g = Fetch(*client, GetRequest(farm_->URL("/gen/1000.bin")));
    ASSERT_TRUE(g.err.ok()) << g.err.message();
    ASSERT_EQ(g.body.size(), 1000u);
    EXPECT_EQ(FirstMismatch(g.body, 0, GenByte), -1);
    want_requests++;
  }
  // Stopped first, so a line still on its way is in the log.
  ASSERT_TRUE(farm_->Stop());
  auto reqs = farm_->ReadLog("request");
  EXPECT_EQ(reqs.size(), want_requests);
  for (const auto& r : reqs) EXPECT_EQ(r["method"], "GET") << r.dump();
  EXPECT_TRUE(farm_->ReadLog("cleartext").empty()) << "the redirect was followed";
}

TEST_F(BulkConnectTest, ConnectionRefused) {
  const int port = edgefarm::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string dead = edgefarm::DeadEdgeAddress(port);
  const std::string url = "https://localhost:" + std::to_string(port) + "/gen/10.bin";
  auto client = MustBulkClient(url, dead);
  ASSERT_NE(client, nullptr);
  Fetched f = Fetch(*client, GetRequest(url), {.ctx = WithTimeout(Context(), 30s)});
  ASSERT_FALSE(f.err.ok());
  EXPECT_NE(f.err.message().find("connection refused"), std::string::npos) << f.err.message();
  EXPECT_EQ(f.checks, 0);
  EXPECT_EQ(f.sink_calls, 0);
}

// A certificate must name the host in a subjectAltName and chain to a
// trusted CA; the same farm is fine once its CA is trusted.
TEST_F(BulkConnectTest, CertificatesAreChecked) {
  struct Case {
    const char* what;
    bool cn_only;
    bool trust_other_ca;
  } cases[] = {
      {"the name only as common name", true, false},
      {"a CA that is not trusted", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FarmProcess farm({.edges = {"127.0.0.2"}, .deploy = false, .cn_only = c.cn_only});
    ASSERT_TRUE(farm.ok()) << farm.error();
    edgefarm::SetTrustedCA(c.trust_other_ca ? ca_file() : farm.ca_file());
    const std::string url = farm.URL("/gen/10.bin");
    auto client = MustBulkClient(url, "127.0.0.2");
    ASSERT_NE(client, nullptr);
    Fetched f = Fetch(*client, GetRequest(url), {.ctx = WithTimeout(Context(), 30s)});
    ASSERT_FALSE(f.err.ok()) << "accepted the certificate";
    EXPECT_EQ(f.checks, 0);
    EXPECT_EQ(f.sink_calls, 0);
    if (c.trust_other_ca) {
      edgefarm::SetTrustedCA(farm.ca_file());
      auto trusting = MustBulkClient(url, "127.0.0.2");
      ASSERT_NE(trusting, nullptr);
      Fetched g = Fetch(*trusting, GetRequest(url));
      ASSERT_TRUE(g.err.ok()) << g.err.message();
      EXPECT_EQ(g.body.size(), 10u);
      EXPECT_EQ(farm.ReadLog("request").size(), 1u);
    }
    ASSERT_TRUE(farm.Stop());
    EXPECT_EQ(farm.ReadLog("request").size(), c.trust_other_ca ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------
// HTTP/2 against nginx.

class BulkOverHTTP2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxProcess::Available()) return;
    nginx_ = new NginxProcess();
    file_ = new std::string(static_cast<size_t>(kTestFileSize), '\0');
    GenerateContent(kTestFileLabel, 0, file_->data(), file_->size());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete file_;
    file_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    edgefarm::SetTrustedCA(nginx_->ca_file());
  }
  static char FileByte(int64_t i) { return (*file_)[static_cast<size_t>(i)]; }

  static NginxProcess* nginx_;
  static std::string* file_;  // the test file's bytes
};
NginxProcess* BulkOverHTTP2::nginx_ = nullptr;
std::string* BulkOverHTTP2::file_ = nullptr;

TEST_F(BulkOverHTTP2, BodiesArriveExactly) {
  const std::string url = nginx_->URL(kTestFilePath);
  auto client = MustBulkClient(url, "127.0.0.1");
  ASSERT_NE(client, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Fetched ranged = Fetch(*client, GetRequest(url, "bytes=1000-70999"));
    ASSERT_TRUE(ranged.err.ok()) << ranged.err.message();
    EXPECT_EQ(ranged.checks, 1);
    EXPECT_EQ(ranged.resp.StatusCode, 206);
    EXPECT_EQ(ranged.resp.Protocol, "HTTP/2.0");
    EXPECT_EQ(ranged.resp.ContentLength, 70000);
    EXPECT_EQ(HeaderGet(ranged.resp.Headers, "content-range"), "bytes 1000-70999/" + std::to_string(kTestFileSize));
    EXPECT_EQ(ranged.resp.Headers.count("Content-Range"), 1u) << "names are canonical";
    EXPECT_EQ(ranged.n, 70000);
    ASSERT_EQ(ranged.body.size(), 70000u);
    EXPECT_EQ(FirstMismatch(ranged.body, 1000, FileByte), -1);

    Fetched whole = Fetch(*client, GetRequest(url));
    ASSERT_TRUE(whole.err.ok()) << whole.err.message();
    EXPECT_EQ(whole.resp.StatusCode, 200);
    EXPECT_EQ(whole.resp.Protocol, "HTTP/2.0");
    EXPECT_EQ(whole.resp.ContentLength, kTestFileSize);
    EXPECT_EQ(whole.n, kTestFileSize);
    EXPECT_EQ(Sha256Hex(whole.body), kTestFileSHA256);
    EXPECT_EQ(FirstMismatch(whole.body, 0, FileByte), -1);
  }
}

// HTTP/2: requests started together are streams of one connection; one
// dropped is reset without ending the others or the connection.
TEST_F(BulkOverHTTP2, StartedRequestsShareOneConnection) {
  const std::string url = nginx_->URL(kTestFilePath);
  auto client = MustBulkClient(url, "127.0.0.1");
  ASSERT_NE(client, nullptr);
  const Context ctx = WithTimeout(Context(), 60s);
  constexpr int64_t kPart = 1 << 20;
  // The suite's nginx has logged other tests' requests before.
  auto logged = [this] {
    std::vector<std::string> conns;
    std::ifstream log(nginx_->prefix() + "/access.log");
    for (std::string conn, status, range; log >> conn >> status && std::getline(log, range);) conns.push_back(conn);
    return conns;
  };
  const size_t before = logged().size();
  Flight f[4];
  for (int i = 0; i < 4; ++i) StartFlight(*client, ctx, GetRequest(url, RangeOf(i * kPart, kPart)), &f[i]);
  client->Drop(f[1].s);
  FinishFlight(*client, &f[3]);
  FinishFlight(*client, &f[0]);
  FinishFlight(*client, &f[2]);
  for (int i : {0, 2, 3}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(f[i].err.ok()) << f[i].err.message();
    EXPECT_EQ(f[i].resp.Protocol, "HTTP/2.0");
    ASSERT_EQ(static_cast<int64_t>(f[i].body.size()), kPart);
    EXPECT_EQ(FirstMismatch(f[i].body, i * kPart, FileByte), -1);
  }
  Fetched after = Fetch(*client, GetRequest(url, RangeOf(5 * kPart, 1000)));
  ASSERT_TRUE(after.err.ok()) << after.err.message();
  EXPECT_EQ(FirstMismatch(after.body, 5 * kPart, FileByte), -1);
  EXPECT_TRUE(client->Connected());
  // One connection carried them all (nginx logs a request once it is done;
  // the dropped one maybe not at all).
  std::vector<std::string> conns;
  for (auto end = Clock::now() + 10s; conns.size() < before + 4 && Clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    conns = logged();
  }
  ASSERT_GE(conns.size(), before + 4);
  EXPECT_EQ(std::set<std::string>(conns.begin() + static_cast<std::ptrdiff_t>(before), conns.end()).size(), 1u);
}

TEST_F(BulkOverHTTP2, AbortedBodiesLeaveTheClientUsable) {
  const std::string url = nginx_->URL(kTestFilePath);
  auto client = MustBulkClient(url, "127.0.0.1");
  ASSERT_NE(client, nullptr);
  ExpectAbortsLeaveClientUsable(*client, url, kTestFileSize, FileByte);
}

// nginx ends a connection after two requests with a GOAWAY: each Get after
// that goes on a new connection, whether the GOAWAY came in before the next
// request went out or after, and every body is whole.
TEST(BulkOverHTTP2GoingAway, RequestsMoveToNewConnections) {
  if (!NginxProcess::Available()) GTEST_SKIP() << "nginx is not installed";
  NginxProcess nginx({.keepalive_requests = 2});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  edgefarm::SetTrustedCA(nginx.ca_file());
  std::string file(static_cast<size_t>(kTestFileSize), '\0');
  GenerateContent(kTestFileLabel, 0, file.data(), file.size());
  const std::string url = nginx.URL(kTestFilePath);
  auto client = MustBulkClient(url, "127.0.0.1");
  ASSERT_NE(client, nullptr);
  constexpr int kGets = 7;
  for (int i = 0; i < kGets; ++i) {
    SCOPED_TRACE(i);
    const int64_t first = 4096 * i;
    Fetched f = Fetch(*client, GetRequest(url, "bytes=" + std::to_string(first) + "-" + std::to_string(first + 99999)));
    ASSERT_TRUE(f.err.ok()) << f.err.message();
    ASSERT_EQ(f.body.size(), 100000u);
    EXPECT_EQ(f.body, file.substr(static_cast<size_t>(first), 100000));
  }
  // nginx logs a request once it is done with it, which may be just after
  // the client has its body.
  std::set<std::string> connections;
  int lines = 0;
  for (auto end = Clock::now() + 10s; lines < kGets && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    std::ifstream log(nginx.prefix() + "/access.log");
    connections.clear();
    lines = 0;
    for (std::string conn, status, range; log >> conn >> status && std::getline(log, range); ++lines) {
      EXPECT_EQ(status, "206");
      connections.insert(conn);
    }
  }
  EXPECT_EQ(lines, kGets);
  EXPECT_EQ(connections.size(), 4u) << "two requests per connection";
}

// A connection nginx closed while it was idle (a GOAWAY, then its end) is
// found out by the next request, which goes once more on a new one.
TEST(BulkOverHTTP2GoingAway, RequestOnAConnectionClosedWhileIdleIsSentAgain) {
  if (!NginxProcess::Available()) GTEST_SKIP() << "nginx is not installed";
  NginxProcess nginx({.keepalive_timeout_ms = 200});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  edgefarm::SetTrustedCA(nginx.ca_file());
  std::string head(100000, '\0');
  GenerateContent(kTestFileLabel, 0, head.data(), head.size());
  const std::string url = nginx.URL(kTestFilePath);
  auto client = MustBulkClient(url, "127.0.0.1");
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) std::this_thread::sleep_for(700ms);
    Fetched f = Fetch(*client, GetRequest(url, "bytes=0-99999"));
    ASSERT_TRUE(f.err.ok()) << f.err.message();
    EXPECT_EQ(f.body, head);
  }
}

}  // namespace
}  // namespace velquist::probe
