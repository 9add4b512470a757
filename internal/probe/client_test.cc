#include "internal/probe/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/probe/testfiles.h"
#include "internal/probe/tls_reads.h"
#include "tools/edgefarm/certs.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::probe {
namespace {

using namespace std::chrono_literals;
using edgefarm::FarmOptions;
using edgefarm::FarmProcess;

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override { curl_global_cleanup(); }
};
::testing::Environment* const curl_env = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Byte i of the farm's /gen/<N>.bin.
char GenByte(int64_t i) { return static_cast<char>((i * 31 + 7) % 251); }

int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The connection events of one request, in the order they fired.
struct TraceLog {
  std::vector<std::string> events;
  std::vector<Error> errors;  // of connect_done / tls_done, in order

  ClientTrace Hooks() {
    ClientTrace t;
    t.connect_start = [this] { events.push_back("connect_start"); };
    t.connect_done = [this](const Error& e) {
      events.push_back("connect_done");
      errors.push_back(e);
    };
    t.tls_start = [this] { events.push_back("tls_start"); };
    t.tls_done = [this](const Error& e) {
      events.push_back("tls_done");
      errors.push_back(e);
    };
    t.first_byte = [this] { events.push_back("first_byte"); };
    return t;
  }
};

Request Get(const std::string& url, TraceLog* trace = nullptr) {
  Request r;
  r.url = url;
  r.headers = {{"Accept-Encoding", "identity"}};
  if (trace) r.trace = trace->Hooks();
  return r;
}

// Reads a body to its end; the error is ErrEOF() on a clean end.
std::pair<std::string, Error> ReadAll(Body& body, size_t block = 64 * 1024) {
  std::string out;
  std::vector<char> buf(block);
  for (;;) {
    auto [n, err] = body.Read(buf.data(), buf.size());
    out.append(buf.data(), n);
    if (err) return {out, err};
  }
}

std::unique_ptr<Client> MustClient(const std::string& url, const std::string& edge, Duration overall = 0s,
                                   const clientLimits& limits = clientLimits{}) {
  auto [c, err] = newClientWithLimits(url, edge, overall, limits);
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(c);
}

// ---------------------------------------------------------------------------
// Building a client.

TEST(PinTargetTest, DialTargetAndServerName) {
  struct Case {
    const char* url;
    const char* edge;
    const char* scheme;
    const char* host;
    const char* port;
    const char* dial;
    const char* connect_to;
  };
  const Case cases[] = {
      {"https://localhost:8080/x", "127.0.0.3", "https", "localhost", "8080", "127.0.0.3:8080",
       "::127.0.0.3:8080"},
      {"http://example.com/a", "192.0.2.7", "http", "example.com", "80", "192.0.2.7:80", "::192.0.2.7:80"},
      {"HTTP://example.com/a", "192.0.2.7", "http", "example.com", "80", "192.0.2.7:80", "::192.0.2.7:80"},
      {"https://example.com", "192.0.2.7", "https", "example.com", "443", "192.0.2.7:443",
       "::192.0.2.7:443"},
      {"ftp://example.com/f", "192.0.2.7", "ftp", "example.com", "443", "192.0.2.7:443", "::192.0.2.7:443"},
      {"http://example.com:8081/", "192.0.2.7", "http", "example.com", "8081", "192.0.2.7:8081",
       "::192.0.2.7:8081"},
      {"https://example.com/", "2001:db8::1", "https", "example.com", "443", "[2001:db8::1]:443",
       "::[2001:db8::1]:443"},
      {"https://example.com/", "2001:DB8:0:0::1", "https", "example.com", "443", "[2001:db8::1]:443",
       "::[2001:db8::1]:443"},
      {"http://example.com/", "::ffff:192.0.2.9", "http", "example.com", "80", "192.0.2.9:80",
       "::192.0.2.9:80"},
      {"https://user:pw@example.com:9000/p?q=1#f", "192.0.2.7", "https", "example.com", "9000",
       "192.0.2.7:9000", "::192.0.2.7:9000"},
      // An IPv6 literal host is the server name without its brackets.
      {"https://[2001:db8::5]:8443/p", "", "https", "2001:db8::5", "8443", "", ""},
      {"https://[2001:db8::5]/p", "192.0.2.7", "https", "2001:db8::5", "443", "192.0.2.7:443",
       "::192.0.2.7:443"},
      {"http://example.com/", "", "http", "example.com", "80", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " via " + c.edge);
    auto [t, err] = parsePinTarget(c.url, c.edge);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.dial, c.dial);
    EXPECT_EQ(t.connect_to, c.connect_to);
  }
}

TEST(NewClientTest, ErrorsInOrder) {
  struct Case {
    const char* url;
    const char* edge;
    const char* want;  // exact text, or a prefix ending in ": " for parse errors
  };
  const Case cases[] = {
      {"http://[::1/x", "", "解析地址: "},
      {":foo", "192.0.2.1", "解析地址: "},
      {"http://host:port/", "192.0.2.1", "解析地址: "},
      {"http://exa\nmple.com/", "192.0.2.1", "解析地址: "},
      // A parse error is reported before a bad edge address.
      {"http://[::1/x", "example.com", "解析地址: "},
      {"/just/a/path", "", "地址缺少域名"},
      {"https:///x", "192.0.2.1", "地址缺少域名"},
      {"mailto:someone", "192.0.2.1", "地址缺少域名"},
      {"http://:8080/", "192.0.2.1", "地址缺少域名"},
      // A missing host is reported before a bad edge address.
      {"/just/a/path", "example.com", "地址缺少域名"},
      {"https://example.com/", " 1.2.3.4 ", "无效入口地址 \" 1.2.3.4 \""},
      {"https://example.com/", "example.com", "无效入口地址 \"example.com\""},
      {"https://example.com/", "1.2.3.4.5", "无效入口地址 \"1.2.3.4.5\""},
      {"https://example.com/", "[2001:db8::1]", "无效入口地址 \"[2001:db8::1]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " via " + c.edge);
    auto [client, err] = NewClient(c.url, c.edge, 0s);
    EXPECT_EQ(client, nullptr);
    ASSERT_FALSE(err.ok());
    std::string want = c.want;
    if (want == "解析地址: ") {
      EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
      EXPECT_FALSE(err.cause().ok()) << "the parse error is kept as the cause";
      EXPECT_GT(err.message().size(), want.size());
    } else {
      EXPECT_EQ(err.message(), want);
    }
  }
  // Everything of the edge text counts, also what follows a NUL byte.
  {
    auto [client, err] = NewClient("https://example.com/", std::string("::\0junk", 7), 0s);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(err.message(), "无效入口地址 \"::\\x00junk\"");
  }
  // Any scheme with a host yields a client; nothing is dialled.
  for (const char* url : {"ftp://example.com/f", "https://example.com", "//example.com/x"}) {
    auto [client, err] = NewClient(url, "192.0.2.1", 0s);
    EXPECT_TRUE(err.ok()) << url << ": " << err.message();
    EXPECT_NE(client, nullptr) << url;
  }
}

TEST(NewClientTest, DefaultPhaseLimits) {
  clientLimits d;
  EXPECT_EQ(d.connect, 5s);
  EXPECT_EQ(d.tls, 5s);
  EXPECT_EQ(d.headers, 10s);
}

// ---------------------------------------------------------------------------
// Against the edge farm.

class FarmTest : public ::testing::Test {
 protected:
  void StartFarm(std::vector<std::string> edges) {
    FarmOptions o;
    o.edges = std::move(edges);
    farm_ = edgefarm::StartTrustedFarm(std::move(o));
    ASSERT_TRUE(farm_->ok()) << farm_->error();
  }
  std::string HostHeader() const { return "localhost:" + std::to_string(farm_->port()); }

  std::unique_ptr<FarmProcess> farm_;
};

TEST_F(FarmTest, PinnedRequestsLandOnTheEdgeWithTheSiteName) {
  StartFarm({"127.0.0.2", "127.0.0.3"});
  std::string url = farm_->URL("/gen/5000.bin");
  auto client = MustClient(url, "127.0.0.3");
  ASSERT_NE(client, nullptr);

  TraceLog first;
  auto [resp, err] = client->Do(Context(), Get(url, &first));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Protocol, "HTTP/1.1");
  EXPECT_EQ(resp.ContentLength, 5000);
  ASSERT_EQ(resp.Headers.count("Content-Length"), 1u);
  EXPECT_EQ(resp.Headers["Content-Length"], std::vector<std::string>{"5000"});
  auto [data, rerr] = ReadAll(resp.body, 777);
  EXPECT_TRUE(rerr.Is(ErrEOF())) << rerr.message();
  ASSERT_EQ(data.size(), 5000u);
  for (int64_t i = 0; i < 5000; ++i) ASSERT_EQ(data[i], GenByte(i)) << "at " << i;
  EXPECT_EQ(first.events,
            (std::vector<std::string>{"connect_start", "connect_done", "tls_start", "tls_done", "first_byte"}));
  for (const Error& e : first.errors) EXPECT_TRUE(e.ok()) << e.message();

  // The second request reuses the connection: no connect or TLS events.
  TraceLog second;
  auto [resp2, err2] = client->Do(Context(), Get(url, &second));
  ASSERT_TRUE(err2.ok()) << err2.message();
  auto [data2, rerr2] = ReadAll(resp2.body);
  EXPECT_TRUE(rerr2.Is(ErrEOF()));
  EXPECT_EQ(data2, data);
  EXPECT_EQ(second.events, std::vector<std::string>{"first_byte"});

  auto reqs = farm_->ReadLog("request");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["edge"], "127.0.0.3");
    EXPECT_EQ(r["sni"], "localhost");
    EXPECT_EQ(r["host"], HostHeader());
    EXPECT_EQ(r["path"], "/gen/5000.bin");
    EXPECT_EQ(r["accept_encoding"], "identity");
  }
  EXPECT_EQ(reqs[0]["conn"], reqs[1]["conn"]);
}

TEST_F(FarmTest, UnpinnedClientFollowsDNS) {
  StartFarm({"127.0.0.1"});
  std::string url = farm_->URL("/gen/10.bin");
  auto client = MustClient(url, "");
  ASSERT_NE(client, nullptr);
  auto [resp, err] = client->Do(Context(), Get(url));
  ASSERT_TRUE(err.ok()) << err.message();
  auto [data, rerr] = ReadAll(resp.body);
  EXPECT_EQ(data.size(), 10u);
  auto reqs = farm_->ReadLog("request");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["edge"], "127.0.0.1");
  EXPECT_EQ(reqs[0]["sni"], "localhost");
}

TEST_F(FarmTest, CertificateForAnotherNameFails) {
  StartFarm({"127.0.0.2"});
  std::string url = "https://wrong.test:" + std::to_string(farm_->port()) + "/gen/10.bin";
  auto client = MustClient(url, "127.0.0.2");
  ASSERT_NE(client, nullptr);
  TraceLog trace;
  auto [resp, err] = client->Do(Context(), Get(url, &trace));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("wrong.test"), std::string::npos) << err.message();
  EXPECT_EQ(resp.StatusCode, 0);
  ASSERT_EQ(trace.events.back(), "tls_done");
  EXPECT_FALSE(trace.errors.back().ok());
  // The farm logs the failed handshake once it notices the client hang up
  // (allow a minute: the machine may be busy).
  std::vector<nlohmann::json> conns;
  for (int i = 0; i < 3000 && conns.empty(); ++i) {
    conns = farm_->ReadLog("conn");
    if (conns.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["edge"], "127.0.0.2");
  EXPECT_EQ(conns[0]["sni"], "wrong.test");
  EXPECT_TRUE(farm_->ReadLog("request").empty());
}

TEST_F(FarmTest, PhaseAndOverallLimitsOnAStalledServer) {
  StartFarm({"127.0.0.2,fault=stall"});
  std::string url = farm_->URL("/gen/10.bin");

  clientLimits quick;
  quick.headers = 300ms;
  auto client = MustClient(url, "127.0.0.2", 0s, quick);
  // Should a watchdog not fire, this ends the request instead of the test hanging.
  Context backstop = WithTimeout(Context(), 5s);
  auto t0 = Clock::now();
  auto [resp, err] = client->Do(backstop, Get(url));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("net/http: timeout awaiting response headers"), std::string::npos)
      << err.message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 2s);

  // The overall limit covers the wait for headers too, and is a deadline.
  auto limited = MustClient(url, "127.0.0.2", 300ms);
  auto [resp2, err2] = limited->Do(backstop, Get(url));
  ASSERT_FALSE(err2.ok());
  EXPECT_NE(err2.message().find("Client.Timeout exceeded while awaiting headers"), std::string::npos)
      << err2.message();
  EXPECT_TRUE(err2.Is(ErrDeadlineExceeded()));

  // So is the caller's context deadline, reported as the context's own error.
  auto plain = MustClient(url, "127.0.0.2");
  auto [resp3, err3] = plain->Do(WithTimeout(Context(), 300ms), Get(url));
  ASSERT_FALSE(err3.ok());
  EXPECT_TRUE(err3.Is(ErrDeadlineExceeded())) << err3.message();
  EXPECT_FALSE(err3.Is(ErrCanceled()));
}

TEST_F(FarmTest, OverallLimitCoversTheBody) {
  StartFarm({"127.0.0.2,fault=stallbody:100"});
  std::string url = farm_->URL("/gen/1000.bin");
  auto client = MustClient(url, "127.0.0.2", 400ms);
  auto [resp, err] = client->Do(WithTimeout(Context(), 5s), Get(url));
  ASSERT_TRUE(err.ok()) << err.message();
  auto [data, rerr] = ReadAll(resp.body);
  EXPECT_EQ(data.size(), 100u);
  EXPECT_TRUE(rerr.Is(ErrDeadlineExceeded())) << rerr.message();
  EXPECT_NE(rerr.message().find("while reading body"), std::string::npos) << rerr.message();
}

TEST_F(FarmTest, StallLimitEndsASilentBodyButNotASlowOneOrASlowReader) {
  StartFarm({"127.0.0.2,fault=stallbody:100", "127.0.0.3,rate=20000"});
  std::string url = farm_->URL("/gen/8000.bin");
  auto stalled = MustClient(url, "127.0.0.2");
  Request req = Get(url);
  req.stall_limit = 300ms;
  auto [resp, err] = stalled->Do(Context(), req);
  ASSERT_TRUE(err.ok()) << err.message();
  auto [data, rerr] = ReadAll(resp.body);
  EXPECT_EQ(data.size(), 100u);
  EXPECT_TRUE(rerr.Is(ErrBodyStalled())) << rerr.message();
  EXPECT_EQ(rerr.message(), "response body stalled: no data for 300 ms");

  // 8000 bytes at 20000 B/s in slices: gaps well below the limit; a reader
  // that pauses longer than the limit between reads is not a stall either.
  auto slow = MustClient(url, "127.0.0.3");
  auto [resp2, err2] = slow->Do(Context(), req);
  ASSERT_TRUE(err2.ok()) << err2.message();
  char c;
  ASSERT_EQ(resp2.body.Read(&c, 1).first, 1u);
  std::this_thread::sleep_for(400ms);
  auto [rest, rerr2] = ReadAll(resp2.body);
  EXPECT_TRUE(rerr2.Is(ErrEOF())) << rerr2.message();
  EXPECT_EQ(rest.size(), 7999u);
}

// A body that delivers too little over a window of waiting counts as
// stalled, whether it is read in blocks or streamed into a sink; a slow body
// that still clears the minimum, and a reader that stays away from the body
// for longer than the window, are not stalls.
TEST_F(FarmTest, LowSpeedWindowEndsATrickleButNotASlowBodyOrASlowReader) {
  StartFarm({"127.0.0.2,fault=trickle:100", "127.0.0.3,rate=20000"});
  std::string url = farm_->URL("/gen/30000.bin");
  struct Case {
    const char* what;
    const char* edge;
    bool stream;        // WriteTo, else Read
    bool pause;         // the reader stays away for twice the window after the first byte
    int64_t want_min;   // bytes at least
    int64_t want_max;   // bytes at most
    bool stalled;
  };
  const Case cases[] = {
      {"trickle, read", "127.0.0.2", false, false, 100, 105, true},
      {"trickle, streamed", "127.0.0.2", true, false, 100, 105, true},
      {"slow but above the minimum, read", "127.0.0.3", false, false, 30000, 30000, false},
      {"slow but above the minimum, streamed", "127.0.0.3", true, false, 30000, 30000, false},
      {"a reader away for two windows", "127.0.0.3", false, true, 30000, 30000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = MustClient(url, c.edge);
    Request req = Get(url);
    req.low_speed_window = 400ms;
    req.low_speed_bytes = 1000;
    // Bounds the case if the rule did not act: the trickle would take hours.
    auto [resp, err] = client->Do(WithTimeout(Context(), 20s), req);
    ASSERT_TRUE(err.ok()) << err.message();
    std::string got;
    Error rerr;
    if (c.stream) {
      auto [n, werr] = resp.body.WriteTo(
          [&got](const char* p, size_t k) {
            got.append(p, k);
            return Error();
          },
          1 << 20);
      rerr = werr;
    } else {
      if (c.pause) {
        char ch;
        ASSERT_EQ(resp.body.Read(&ch, 1).first, 1u);
        got += ch;
        std::this_thread::sleep_for(800ms);
      }
      auto [rest, e] = ReadAll(resp.body);
      got += rest;
      rerr = e;
    }
    EXPECT_GE(static_cast<int64_t>(got.size()), c.want_min);
    EXPECT_LE(static_cast<int64_t>(got.size()), c.want_max);
    if (c.stalled) {
      EXPECT_TRUE(rerr.Is(ErrBodyStalled())) << rerr.message();
      EXPECT_NE(rerr.message().find(" bytes in "), std::string::npos) << rerr.message();
    } else {
      EXPECT_TRUE(rerr.ok() || rerr.Is(ErrEOF())) << rerr.message();
    }
  }
}

// WriteTo hands the body over without the client's buffer, bytes that came
// with the headers included, and never more than the limit. While it waits
// for a batch of body bytes, a trickle or a body that ends early must still
// be seen at once, not only when the stall limit runs out.
TEST_F(FarmTest, WriteToStreamsUpToTheLimit) {
  StartFarm({"127.0.0.2", "127.0.0.3,fault=nolen,fault=overflow:5", "127.0.0.4,fault=stallbody:100",
             "127.0.0.5,rate=200000", "127.0.0.6,fault=nolen"});
  std::string url = farm_->URL("/gen/300000.bin");
  struct Case {
    const char* edge;
    int64_t limit;
    int64_t want_bytes;
    const char* want_err;  // "" for none
  };
  const Case cases[] = {
      {"127.0.0.2", 300000, 300000, ""},
      {"127.0.0.2", 400000, 300000, ""},
      {"127.0.0.2", 299999, 299999, "response body longer than expected"},
      {"127.0.0.3", 300000, 300000, "response body longer than expected"},
      {"127.0.0.4", 300000, 100, "response body stalled: no data for 300 ms"},
      {"127.0.0.5", 300000, 300000, ""},  // 10000 bytes every 50 ms
      {"127.0.0.6", 400000, 300000, ""},  // no length: the end comes before the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edge) + " limit " + std::to_string(c.limit));
    auto client = MustClient(url, c.edge);
    Request req = Get(url);
    req.stall_limit = 300ms;
    auto [resp, err] = client->Do(Context(), req);
    ASSERT_TRUE(err.ok()) << err.message();
    std::this_thread::sleep_for(50ms);  // let some body wait in the buffer
    std::string got;
    auto [n, werr] = resp.body.WriteTo(
        [&got](const char* p, size_t k) {
          got.append(p, k);
          return Error();
        },
        c.limit);
    EXPECT_EQ(n, c.want_bytes);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.want_bytes);
    EXPECT_EQ(werr.message(), c.want_err);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], GenByte(static_cast<int64_t>(i))) << "at " << i;
  }
  // A sink that fails ends the transfer with its error.
  auto client = MustClient(url, "127.0.0.2");
  auto [resp, err] = client->Do(Context(), Get(url));
  ASSERT_TRUE(err.ok()) << err.message();
  Error disk_full = Error::New("no space left on device");
  auto [n, werr] = resp.body.WriteTo([&](const char*, size_t) { return disk_full; }, 300000);
  EXPECT_TRUE(werr.SameAs(disk_full)) << werr.message();
  EXPECT_EQ(n, 0);
}

TEST_F(FarmTest, CancelFromAnotherThread) {
  StartFarm({"127.0.0.2,fault=stall@/stall.bin", "127.0.0.3,fault=stallbody:300"});

  // Waiting for headers.
  {
    std::string url = farm_->URL("/stall.bin");
    auto client = MustClient(url, "127.0.0.2");
    Context ctx = WithCancel(WithTimeout(Context(), 5s));
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto t0 = Clock::now();
    auto [resp, err] = client->Do(ctx, Get(url));
    auto took = Clock::now() - t0;
    canceller.join();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
    EXPECT_LT(took, 1s) << Millis(took) << " ms";
  }
  // Waiting inside a body.
  {
    std::string url = farm_->URL("/gen/1000.bin");
    auto client = MustClient(url, "127.0.0.3");
    Context ctx = WithCancel(WithTimeout(Context(), 5s));
    auto [resp, err] = client->Do(ctx, Get(url));
    ASSERT_TRUE(err.ok()) << err.message();
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto t0 = Clock::now();
    auto [data, rerr] = ReadAll(resp.body);
    auto took = Clock::now() - t0;
    canceller.join();
    EXPECT_EQ(data.size(), 300u);
    EXPECT_TRUE(rerr.Is(ErrCanceled())) << rerr.message();
    EXPECT_LT(took, 1s) << Millis(took) << " ms";
  }
}

TEST_F(FarmTest, CutBodyIsAnErrorNotEOF) {
  StartFarm({"127.0.0.2,fault=cut:700"});
  std::string url = farm_->URL("/gen/2000.bin");
  auto client = MustClient(url, "127.0.0.2");
  auto [resp, err] = client->Do(Context(), Get(url));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.ContentLength, 2000);
  auto [data, rerr] = ReadAll(resp.body, 100);
  EXPECT_EQ(data.size(), 700u);
  ASSERT_FALSE(rerr.ok());
  EXPECT_FALSE(rerr.Is(ErrEOF()));
  EXPECT_TRUE(rerr.Is(ErrUnexpectedEOF())) << rerr.message();
  // The error stays.
  char c;
  auto [n, again] = resp.body.Read(&c, 1);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(again.Is(ErrUnexpectedEOF()));
}

TEST_F(FarmTest, LargeBodyArrivesIntactThroughSlowReads) {
  StartFarm({"127.0.0.2"});
  // Far more than the client buffers, read in small blocks so the transfer
  // has to pause and resume many times.
  const int64_t size = 3 * 1024 * 1024 + 17;
  std::string url = farm_->URL("/gen/" + std::to_string(size) + ".bin");
  auto client = MustClient(url, "127.0.0.2");
  auto [resp, err] = client->Do(Context(), Get(url));
  ASSERT_TRUE(err.ok()) << err.message();
  std::this_thread::sleep_for(100ms);  // let the buffer fill up first
  auto [data, rerr] = ReadAll(resp.body, 4096);
  EXPECT_TRUE(rerr.Is(ErrEOF())) << rerr.message();
  ASSERT_EQ(static_cast<int64_t>(data.size()), size);
  for (int64_t i = 0; i < size; ++i) ASSERT_EQ(data[i], GenByte(i)) << "at " << i;
}

TEST_F(FarmTest, ClosingABodyEarlyAndCloseIdleConnections) {
  StartFarm({"127.0.0.2"});
  std::string big = farm_->URL("/gen/2000000.bin");
  std::string small = farm_->URL("/gen/100.bin");
  auto client = MustClient(big, "127.0.0.2");

  // An unread rest is dropped with its HTTP/1.1 connection; the client goes on.
  {
    auto [resp, err] = client->Do(Context(), Get(big));
    ASSERT_TRUE(err.ok()) << err.message();
    char buf[1000];
    auto [n, rerr] = resp.body.Read(buf, sizeof buf);
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(resp.body.Close().ok());
    auto [n2, closed] = resp.body.Read(buf, sizeof buf);
    EXPECT_EQ(n2, 0u);
    EXPECT_FALSE(closed.ok());
    EXPECT_FALSE(closed.Is(ErrEOF()));
  }
  auto fetch = [&](TraceLog* trace) {
    auto [resp, err] = client->Do(Context(), Get(small, trace));
    EXPECT_TRUE(err.ok()) << err.message();
    auto [data, rerr] = ReadAll(resp.body);
    EXPECT_EQ(data.size(), 100u);
    EXPECT_TRUE(resp.body.Close().ok());
  };
  TraceLog a, b, c;
  fetch(&a);
  fetch(&b);
  client->CloseIdleConnections();
  fetch(&c);
  EXPECT_EQ(a.events.front(), "connect_start");
  EXPECT_EQ(b.events, std::vector<std::string>{"first_byte"});
  EXPECT_EQ(c.events.front(), "connect_start");

  // A request is logged when its answer ends: the dropped one's only once
  // the farm sees its connection gone, which may come after the next ones.
  std::vector<nlohmann::json> reqs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((reqs = farm_->ReadLog("request")).size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(reqs.size(), 4u);
  nlohmann::json dropped;
  std::vector<nlohmann::json> smalls;
  for (const auto& r : reqs) {
    if (r["path"] == "/gen/2000000.bin") {
      dropped = r;
    } else {
      smalls.push_back(r);
    }
  }
  ASSERT_EQ(smalls.size(), 3u);
  EXPECT_NE(dropped["conn"], smalls[0]["conn"]) << "a dropped body closes its connection";
  EXPECT_EQ(smalls[0]["conn"], smalls[1]["conn"]);
  EXPECT_NE(smalls[1]["conn"], smalls[2]["conn"]) << "idle connections were closed";
}

TEST_F(FarmTest, ConnectionRefused) {
  StartFarm({"127.0.0.2"});
  std::string dead = edgefarm::DeadEdgeAddress(farm_->port());
  std::string url = farm_->URL("/gen/10.bin");
  auto client = MustClient(url, dead);
  TraceLog trace;
  auto [resp, err] = client->Do(Context(), Get(url, &trace));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("dial tcp " + dead + ":" + std::to_string(farm_->port()) +
                               ": connect: connection refused"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"connect_start", "connect_done"}));
  EXPECT_FALSE(trace.errors.back().ok());
}

TEST_F(FarmTest, ClientsInParallelThreads) {
  StartFarm({"127.0.0.2", "127.0.0.3", "127.0.0.4,fault=stall"});
  const std::vector<std::string> edges = {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"};
  std::string url = farm_->URL("/gen/300000.bin");
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (const std::string& edge : edges) {
    workers.emplace_back([&, edge] {
      auto [client, err] = NewClient(url, edge, 20s);
      if (err) return;
      for (int round = 0; round < 3; ++round) {
        auto [resp, derr] = client->Do(Context(), Get(url));
        if (derr) return;
        auto [data, rerr] = ReadAll(resp.body, 10000);
        if (!rerr.Is(ErrEOF()) || data.size() != 300000u) return;
        for (int64_t i = 0; i < 300000; ++i)
          if (data[i] != GenByte(i)) return;
      }
      client->CloseIdleConnections();
      good.fetch_add(1);
    });
  }
  // Meanwhile a stalled request is cancelled from yet another thread.
  Context ctx = WithCancel(WithTimeout(Context(), 5s));
  Error stalled;
  std::thread waiter([&] {
    auto [client, err] = NewClient(farm_->URL("/gen/10.bin"), "127.0.0.4", 0s);
    if (err) {
      stalled = err;
      return;
    }
    stalled = client->Do(ctx, Get(farm_->URL("/gen/10.bin"))).second;
  });
  std::this_thread::sleep_for(300ms);
  ctx.Cancel();
  waiter.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(good.load(), static_cast<int>(edges.size()));
  EXPECT_TRUE(stalled.Is(ErrCanceled())) << stalled.message();
}

// ---------------------------------------------------------------------------
// Connect and handshake limits, against listeners that never answer.

class Listener {
 public:
  // Listens on addr:0. With `blackhole`, the accept queue is filled so that
  // further connection attempts get no answer at all; otherwise connections
  // complete but nothing is ever said on them.
  Listener(const std::string& addr, bool blackhole) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, blackhole ? 0 : 8) != 0)
      return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!blackhole) return;
    for (int i = 0; i < 2; ++i) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~Listener() {
    for (int f : fillers_) close(f);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(ClientLimitsTest, ConnectAndHandshakeWatchdogs) {
  ::unsetenv("SSL_CERT_FILE");  // an earlier test's CA file may be gone
  clientLimits quick;
  quick.connect = 300ms;
  quick.tls = 300ms;
  {
    Listener hole("127.0.0.150", true);
    ASSERT_GT(hole.port(), 0);
    std::string url = "https://localhost:" + std::to_string(hole.port()) + "/";
    auto client = MustClient(url, "127.0.0.150", 0s, quick);
    TraceLog trace;
    auto t0 = Clock::now();
    auto [resp, err] = client->Do(WithTimeout(Context(), 5s), Get(url, &trace));
    auto took = Clock::now() - t0;
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("dial tcp 127.0.0.150:" + std::to_string(hole.port()) + ": i/o timeout"),
              std::string::npos)
        << err.message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1200ms) << "the watchdog, not a library default, ended the dial";
    EXPECT_EQ(trace.events, (std::vector<std::string>{"connect_start", "connect_done"}));
  }
  {
    Listener mute("127.0.0.151", false);
    ASSERT_GT(mute.port(), 0);
    std::string url = "https://localhost:" + std::to_string(mute.port()) + "/";
    auto client = MustClient(url, "127.0.0.151", 0s, quick);
    TraceLog trace;
    auto t0 = Clock::now();
    auto [resp, err] = client->Do(WithTimeout(Context(), 5s), Get(url, &trace));
    auto took = Clock::now() - t0;
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("net/http: TLS handshake timeout"), std::string::npos) << err.message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1200ms);
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"connect_start", "connect_done", "tls_start", "tls_done"}));
    ASSERT_EQ(trace.errors.size(), 2u);
    EXPECT_TRUE(trace.errors[0].ok());
    EXPECT_FALSE(trace.errors[1].ok());
  }
}

// ---------------------------------------------------------------------------
// Redirects and plain HTTP, against a small HTTP/1.1 server (over TLS or
// not) that records every request.

class RecordingServer {
 public:
  struct Seen {
    uint64_t conn;
    std::string sni, method, path, host, referer;
  };
  // Returns the whole response text for a request.
  using Handler = std::function<std::string(const Seen&)>;

  RecordingServer(const std::string& addr, Handler handler, bool tls = true)
      : handler_(std::move(handler)), tls_(tls) {
    edgefarm::Certificates certs;
    if (Error e = edgefarm::MakeCertificates("localhost", &certs)) return;
    char tmpl[] = "/tmp/velquist-client-test-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    ca_file_ = dir_ + "/ca.pem";
    std::ofstream(ca_file_) << certs.ca_cert_pem;

    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certs.leaf_cert_pem.data(), static_cast<int>(certs.leaf_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(certs.leaf_key_pem.data(), static_cast<int>(certs.leaf_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return;

    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (pipe(stop_pipe_) != 0) return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingServer() {
    if (acceptor_.joinable()) {
      stopping_ = true;
      (void)!write(stop_pipe_[1], "x", 1);
      acceptor_.join();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : live_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : stop_pipe_)
      if (fd >= 0) close(fd);
    if (ctx_) SSL_CTX_free(ctx_);
    if (!dir_.empty()) {
      std::remove(ca_file_.c_str());
      rmdir(dir_.c_str());
    }
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Connections taken, whether or not a request came over them.
  size_t accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return conns_.size();
  }

 private:
  void AcceptLoop() {
    uint64_t next = 1;
    while (!stopping_) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(p, 2, 1000) <= 0 || (p[1].revents & POLLIN)) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard<std::mutex> l(mu_);
      live_.insert(fd);
      conns_.emplace_back([this, fd, id = next++] { Serve(fd, id); });
    }
  }

  void Serve(int fd, uint64_t id) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
    }
    auto recv_some = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(read(fd, buf, n)); };
    auto send_all = [&](const std::string& out) {
      return ssl ? SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0
                 : send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    };
    if (!ssl || SSL_accept(ssl) == 1) {
      const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
      std::string in;
      char buf[4096];
      while (!stopping_) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          int n = recv_some(buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, n);
          continue;
        }
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        Seen s{id, sni ? sni : "", "", "", "", ""};
        size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        s.method = head.substr(0, sp1);
        s.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        s.host = Field(head, "host");
        s.referer = Field(head, "referer");
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(s);
        }
        std::string out = handler_(s);
        if (!send_all(out)) break;
      }
    }
    if (ssl) SSL_free(ssl);
    std::lock_guard<std::mutex> l(mu_);
    live_.erase(fd);
    close(fd);
  }

  static std::string Field(const std::string& head, const std::string& name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      size_t colon = head.find(':', pos);
      if (colon == std::string::npos) break;
      std::string k = head.substr(pos, colon - pos);
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (k == name) {
        size_t eol = head.find("\r\n", colon);
        std::string v = head.substr(colon + 1, eol == std::string::npos ? std::string::npos : eol - colon - 1);
        return v.substr(v.find_first_not_of(' '));
      }
    }
    return "";
  }

  Handler handler_;
  bool tls_;
  std::string dir_, ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> live_;
  std::vector<std::thread> conns_;
  std::vector<Seen> seen_;
};

std::string Reply(int code, const std::string& location, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!location.empty()) r += "Location: " + location + "\r\n";
  return r + "\r\n" + body;
}

// A redirect to another host leads to another origin: the request for it
// goes neither to the site's edge nor over a connection whose certificate
// was checked for the site, but to that host's own address, whose
// certificate must name it. Here the other host (an address) has only a
// certificate for "localhost", which is refused; a redirect within the
// site's host stays on the edge.
TEST(RedirectTest, ARedirectToAnotherHostIsAnotherOrigin) {
  std::string other_port;
  RecordingServer edge("127.0.0.160", [&other_port](const RecordingServer::Seen& s) {
    if (s.path == "/start") return Reply(302, "https://127.0.0.162:" + other_port + "/next", "moved");
    if (s.path == "/here") return Reply(302, "/final?x=1", "");
    if (s.path == "/final?x=1") return Reply(200, "", "done:" + s.host);
    return Reply(404, "", "");
  });
  RecordingServer other("127.0.0.162", [](const RecordingServer::Seen&) { return Reply(200, "", "other"); });
  ASSERT_TRUE(edge.ok() && other.ok());
  other_port = std::to_string(other.port());
  edgefarm::SetTrustedCA(edge.ca_file());
  const std::string base = "https://localhost:" + std::to_string(edge.port());
  auto client = MustClient(base + "/start", "127.0.0.160");

  auto [resp, err] = client->Do(Context(), Get(base + "/start"));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("127.0.0.162"), std::string::npos) << err.message();
  ASSERT_EQ(edge.seen().size(), 1u) << "only the redirecting request reached the edge";
  EXPECT_EQ(other.accepted(), 1u) << "the other host's own address was dialled";
  EXPECT_TRUE(other.seen().empty()) << "its certificate was refused before any request";

  // Within the site's host a redirect stays on the edge, under the site's name.
  auto [here, herr] = client->Do(Context(), Get(base + "/here"));
  ASSERT_TRUE(herr.ok()) << herr.message();
  EXPECT_EQ(ReadAll(here.body).first, "done:localhost:" + std::to_string(edge.port()));
  for (const auto& s : edge.seen()) EXPECT_EQ(s.sni, "localhost");
}

TEST(RedirectTest, MethodRewritesAndTheLimitOfTen) {
  RecordingServer server("127.0.0.161", [](const RecordingServer::Seen& s) {
    if (s.path == "/303") return Reply(303, "/ok", "");
    if (s.path == "/302") return Reply(302, "/ok", "");
    if (s.path == "/307") return Reply(307, "/ok", "");
    if (s.path == "/ok") return Reply(200, "", s.method);
    if (s.path.rfind("/loop/", 0) == 0) {
      int n = std::atoi(s.path.c_str() + 6);
      return Reply(302, "/loop/" + std::to_string(n + 1), "");
    }
    return Reply(404, "", "");
  });
  ASSERT_TRUE(server.ok());
  edgefarm::SetTrustedCA(server.ca_file());
  std::string base = "https://localhost:" + std::to_string(server.port());
  auto client = MustClient(base + "/", "127.0.0.161");

  struct Case {
    const char* method;
    const char* path;
    const char* final_method;
  };
  const Case cases[] = {
      {"DELETE", "/303", "GET"}, {"PUT", "/302", "GET"}, {"DELETE", "/307", "DELETE"},
      {"GET", "/303", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req = Get(base + c.path);
    req.method = c.method;
    auto [resp, err] = client->Do(Context(), req);
    ASSERT_TRUE(err.ok()) << err.message();
    auto [body, rerr] = ReadAll(resp.body);
    EXPECT_EQ(body, c.final_method);
  }

  size_t before = server.seen().size();
  auto [resp, err] = client->Do(Context(), Get(base + "/loop/0"));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("stopped after 10 redirects"), std::string::npos) << err.message();
  auto seen = server.seen();
  ASSERT_EQ(seen.size() - before, 11u) << "the first request and ten redirects";
  EXPECT_EQ(seen.back().path, "/loop/10");
}

// A server may move a request onto https, never off it: not even a request
// the user sent in cleartext goes on to a cleartext address it was sent to.
TEST(RedirectTest, OnlyHttpsTargetsAreFollowed) {
  std::string plain_port, tls_port;
  auto handler = [&](const RecordingServer::Seen& s) {
    if (s.path == "/to-http") return Reply(302, "http://localhost:" + plain_port + "/next", "");
    if (s.path == "/to-http-pw") return Reply(302, "http://bob:hunter2@localhost:" + plain_port + "/next", "");
    if (s.path == "/to-https") return Reply(302, "https://localhost:" + tls_port + "/next", "");
    return Reply(200, "", "reached " + s.path);
  };
  RecordingServer plain("127.0.0.1", handler, false);
  RecordingServer tls("127.0.0.1", handler);
  ASSERT_TRUE(plain.ok() && tls.ok());
  plain_port = std::to_string(plain.port());
  tls_port = std::to_string(tls.port());
  edgefarm::SetTrustedCA(tls.ca_file());
  const std::string plain_base = "http://localhost:" + plain_port, tls_base = "https://localhost:" + tls_port;

  struct Case {
    std::string url;
    std::string want_err;  // empty: the redirect is followed to /next
  } cases[] = {
      {plain_base + "/to-https", ""},
      {plain_base + "/to-http", "Get \"" + plain_base + "/to-http\": 拒绝跟随重定向到非 HTTPS 地址：" + plain_base + "/next"},
      {tls_base + "/to-http", "Get \"" + tls_base + "/to-http\": 拒绝跟随重定向到非 HTTPS 地址：" + plain_base + "/next"},
      {tls_base + "/to-http-pw",
       "Get \"" + tls_base + "/to-http-pw\": 拒绝跟随重定向到非 HTTPS 地址：http://bob:***@localhost:" + plain_port +
           "/next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Unpinned, so that each hop goes to its own port.
    auto client = MustClient(c.url, "");
    size_t plain_before = plain.seen().size(), tls_before = tls.seen().size();
    auto [resp, err] = client->Do(Context(), Get(c.url));
    if (c.want_err.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadAll(resp.body).first, "reached /next");
      EXPECT_EQ(tls.seen().size(), tls_before + 1);
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.want_err);
    // Only the redirecting request came in; nothing was sent to /next.
    EXPECT_EQ(plain.seen().size() + tls.seen().size(), plain_before + tls_before + 1);
    for (const auto& s : plain.seen()) EXPECT_NE(s.path, "/next");
  }
}

// The server writes each answer whole at once and then waits on the open
// connection, so at the end of a body the socket is quiet while the TLS
// layer may still hold records it read ahead: they must still come out, at
// once and in order, whether the body is streamed or read piece by piece, and
// the connection must serve the next request.
TEST(TlsReadAheadTest, RecordsHeldAtTheEndOfABodyComeOutWithoutMoreBytes) {
  EXPECT_TRUE(tlsReadAheadUsable()) << "this libcurl is not one the re-read was shown on";
  std::string body(700 * 1000 + 123, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = GenByte(static_cast<int64_t>(i));
  RecordingServer server("127.0.0.164", [&body](const RecordingServer::Seen&) { return Reply(200, "", body); });
  ASSERT_TRUE(server.ok());
  edgefarm::SetTrustedCA(server.ca_file());
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/f";
  auto client = MustClient(url, "127.0.0.164");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Request req = Get(url);
    // A record left behind would hold the body until this ends it.
    req.stall_limit = 2s;
    auto [resp, err] = client->Do(Context(), req);
    ASSERT_TRUE(err.ok()) << err.message();
    std::string got;
    Error rerr;
    if (round == 1) {
      std::tie(got, rerr) = ReadAll(resp.body, 1000);
      if (rerr.Is(ErrEOF())) rerr = Error();
    } else {
      auto sink = [&got](const char* d, size_t n) {
        got.append(d, n);
        return Error();
      };
      int64_t n = 0;
      std::tie(n, rerr) = resp.body.WriteTo(sink, static_cast<int64_t>(body.size()));
    }
    EXPECT_TRUE(rerr.ok()) << rerr.message();
    EXPECT_TRUE(got == body) << got.size() << " bytes";
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].conn, seen[0].conn);
}

TEST(PlainHttpTest, PinnedWithoutTls) {
  std::string port;
  RecordingServer server(
      "127.0.0.162", [](const RecordingServer::Seen& s) { return Reply(200, "", s.path + "@" + s.host); }, false);
  ASSERT_TRUE(server.ok());
  port = std::to_string(server.port());
  std::string url = "http://localhost:" + port + "/a";
  auto client = MustClient(url, "127.0.0.162");

  TraceLog first, second;
  auto [resp, err] = client->Do(Context(), Get(url, &first));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.Protocol, "HTTP/1.1");
  EXPECT_EQ(ReadAll(resp.body).first, "/a@localhost:" + port);
  EXPECT_EQ(first.events, (std::vector<std::string>{"connect_start", "connect_done", "first_byte"}));

  // A request for another host is for another origin: never over the
  // pinned connection, but to that host's own address, resolved as any
  // name is (this one resolves nowhere).
  auto [resp2, err2] = client->Do(Context(), Get("http://other.test:" + port + "/here", &second));
  ASSERT_FALSE(err2.ok());
  EXPECT_NE(err2.message().find("lookup other.test"), std::string::npos) << err2.message();

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "");
}

TEST(PlainHttpTest, OversizedResponseHeadersFailClearly) {
  struct Case {
    const char* name;
    std::string headers;
  } cases[] = {
      {"one line of 1 MiB", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"},
      {"many lines, 500 KB in all", [] {
         std::string h;
         for (int i = 0; i < 5000; i++) h += "X-H" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
         return h;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server(
        "127.0.0.163",
        [&c](const RecordingServer::Seen&) { return "HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: 2\r\n\r\nok"; },
        false);
    ASSERT_TRUE(server.ok());
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
    auto client = MustClient(url, "127.0.0.163");
    auto [resp, err] = client->Do(Context(), Get(url));
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("Too large response headers"), std::string::npos) << err.message();
  }
}

// ---------------------------------------------------------------------------
// HTTP/2 through nginx.

TEST(Http2Test, NginxAnswersOverHttp2) {
  if (!edgefarm::NginxProcess::Available()) GTEST_SKIP() << "nginx is not installed";
  edgefarm::NginxProcess nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  edgefarm::SetTrustedCA(nginx.ca_file());
  std::string url = nginx.URL(kTestFilePath);
  auto client = MustClient(url, "127.0.0.1");
  for (int round = 0; round < 2; ++round) {
    Request req = Get(url);
    req.headers.emplace_back("Range", "bytes=1000-70999");
    TraceLog trace;
    req.trace = trace.Hooks();
    auto [resp, err] = client->Do(Context(), req);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(resp.StatusCode, 206);
    EXPECT_EQ(resp.Protocol, "HTTP/2.0");
    EXPECT_EQ(resp.ContentLength, 70000);
    EXPECT_EQ(HeaderGet(resp.Headers, "content-range"), "bytes 1000-70999/" + std::to_string(kTestFileSize));
    EXPECT_EQ(resp.Headers.count("Content-Range"), 1u) << "names are canonical";
    auto [data, rerr] = ReadAll(resp.body, 5000);
    EXPECT_TRUE(rerr.Is(ErrEOF())) << rerr.message();
    std::string want(70000, '\0');
    GenerateContent(kTestFileLabel, 1000, want.data(), want.size());
    EXPECT_TRUE(data == want);
    if (round == 1) {
      EXPECT_EQ(trace.events, std::vector<std::string>{"first_byte"});
    }
  }
  // The whole file, read in small blocks: the stream is paused and resumed
  // many times over.
  {
    auto [resp, err] = client->Do(Context(), Get(url));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(resp.ContentLength, kTestFileSize);
    std::this_thread::sleep_for(100ms);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    int64_t total = 0;
    char buf[3000];
    Error rerr;
    for (;;) {
      auto [n, e] = resp.body.Read(buf, sizeof buf);
      EVP_DigestUpdate(md, buf, n);
      total += static_cast<int64_t>(n);
      if (e) {
        rerr = e;
        break;
      }
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
    std::string hex;
    for (unsigned char d : digest) hex += Sprintf("%02x", static_cast<int>(d));
    EXPECT_TRUE(rerr.Is(ErrEOF())) << rerr.message();
    EXPECT_EQ(total, kTestFileSize);
    EXPECT_EQ(hex, kTestFileSHA256);
  }
  // An h2 stream dropped half-way leaves the client usable.
  {
    auto [resp, err] = client->Do(Context(), Get(url));
    ASSERT_TRUE(err.ok()) << err.message();
    char buf[100];
    auto [n, rerr] = resp.body.Read(buf, sizeof buf);
    EXPECT_GT(n, 0u);
  }
  Request head = Get(url);
  head.method = "HEAD";
  auto [resp, err] = client->Do(Context(), head);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.ContentLength, kTestFileSize);
  auto [data, rerr] = ReadAll(resp.body);
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(rerr.Is(ErrEOF()));
}

}  // namespace
}  // namespace velquist::probe
