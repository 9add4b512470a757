// End-to-end tests of velquist-edgefarm through its fixture, with libcurl
// as the client, and of the nginx fixture.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/probe/testfiles.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/farm_fixture.h"

namespace velquist::edgefarm {
namespace {

// Starts the farm as a process, sends it requests through libcurl, and checks both what the client
// received and what the farm wrote to its log. A request is pinned to one edge address while its
// URL keeps the host name, so SNI, Host and the certificate check work as they would for a real
// site. Expected bodies are computed here, by GenBytes or Deployed, and compared byte for byte.
// Fetch opens a new connection for each call while a shared Client keeps its connections alive;
// tests that count connections depend on that difference. Edges keep counters between requests, so
// the rows of several case tables must run in the order written.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string s;
  // Two hex digits and the terminating NUL that snprintf writes.
  char buf[3];
  for (unsigned i = 0; i < len; i++) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    s += buf;
  }
  return s;
}

// Builds the expected content of a deployment file in this process, to compare with what came over
// the network. It uses EXPECT because gtest's ASSERT macros need a function that returns void.
std::string Deployed(const std::string& path) {
  std::string out;
  // The generator hands over the data through a callback, so the pieces are appended and may come
  // in any number.
  EXPECT_TRUE(probe::GenerateDeploymentFile(path, [&](const char* d, size_t n) { out.append(d, n); }));
  return out;
}

// The offset is that of the object and not of the answer: GenBytes(990, 10) is the body expected
// for "bytes=990-999". With n = 0 the result is empty, as for /gen/0.bin.
std::string GenBytes(int64_t first, int64_t n) {
  std::string s;
  for (int64_t i = first; i < first + n; i++) s += GenByte(i);
  return s;
}

// Filled in even when the transfer fails, so a test can look at the headers and the partial body
// of a cut or stalled answer. A status of 0 means that no HTTP answer arrived.
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;
  std::string body;
  // Holds one value for each name; a repeated header replaces the earlier value.
  std::map<std::string, std::string> headers;  // lower-case names
  double seconds = 0;
  // Returns "" for an absent header as well as for an empty one. A test that must tell them apart
  // looks into the map itself, as BodyFaultsOnRangedAnswers does.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The tests fill this with designated initializers, which C++ requires in declaration order, so
// moving a field breaks the calls that name it.
struct RequestOptions {
  std::string pin;  // edge address to connect to; empty: resolve normally
  std::vector<std::string> headers;
  bool head = false;
  bool http2 = false;
  // Keeps "/../" in the URL as written; libcurl otherwise resolves dot segments before it sends
  // the path.
  bool path_as_is = false;
  // Covers the whole transfer, connecting included. Tests of stalled edges shorten it, because
  // there the timeout is the expected end.
  long timeout_ms = 20000;
};

// One libcurl easy handle; requests through it reuse its connection.
class Client {
 public:
  explicit Client(std::string ca) : ca_(std::move(ca)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  // Performs one blocking request and reports failure in Response::code, so tests can expect
  // errors as well as successes. The port matters only together with a pin; otherwise the URL's
  // own port is used.
  Response Get(const std::string& url, int port, const RequestOptions& o = {}) {
    Response r;
    // Drops the options of the previous request, such as NOBODY or a short timeout, but keeps the
    // handle's open connections. That is what lets one Client test keep-alive.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    // Keeps libcurl from using signals for timeouts, which matters because some tests run requests
    // in several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    // The HTTP/2 setting only offers it during the TLS handshake and falls back to 1.1 when the
    // server declines, so a test has to check http_version to know what was spoken.
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                     o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (o.head) curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    if (o.path_as_is) curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    curl_slist* connect_to = nullptr;
    if (!o.pin.empty()) {
      // An IPv6 address contains colons itself and must be bracketed to stand in the
      // colon-separated entry: "::1" becomes "[::1]".
      std::string target = o.pin.find(':') != std::string::npos ? "[" + o.pin + "]" : o.pin;
      std::string entry = "::" + target + ":" + std::to_string(port);
      connect_to = curl_slist_append(connect_to, entry.c_str());
      curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_to);
    }
    curl_slist* hdrs = nullptr;
    // The append call returns the head of the list, and starting from null creates it.
    for (const auto& h : o.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    if (hdrs) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, hdrs);
    // The unary plus turns the lambda into a plain function pointer. It is needed because
    // curl_easy_setopt is variadic and would otherwise be passed the closure object.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<Response*>(ud)->body.append(p, s * n);
      // Anything other than the full size makes libcurl abort the transfer with a write error.
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      // libcurl passes one header line at a time without a terminating NUL, so the length must be
      // given.
      std::string line(p, s * n);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The cast to unsigned char is required because tolower is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<Response*>(ud)->headers[name] = value;
      }
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
    auto start = std::chrono::steady_clock::now();
    r.code = curl_easy_perform(curl_);
    // Includes connecting and the TLS handshake when the request opens a new connection, so a rate
    // computed from it comes out a little below the true body rate.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // libcurl writes a long through this pointer, so the field's type must stay long. Without any
    // answer the value is 0.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &r.http_version);
    // libcurl does not copy these lists, so they must live until the transfer is over. The handle
    // still refers to them afterwards, but the next Get starts with a reset.
    curl_slist_free_all(connect_to);
    curl_slist_free_all(hdrs);
    return r;
  }

 private:
  std::string ca_;
  // Owned by this object: created in the constructor and released in the destructor, which also
  // closes the connections kept alive in it.
  CURL* curl_;
};

// The Client lives only for this call, so each Fetch makes its own TCP connection and handshake
// and adds its own connection to the farm's log.
Response Fetch(const FarmProcess& farm, const std::string& path, RequestOptions o) {
  Client c(farm.ca_file());
  return c.Get(farm.URL(path), farm.port(), o);
}

TEST(EdgeFarm, ServesDeploymentFilesOverPinnedHttpsAndStopsCleanly) {
  // Two edges that differ only in cache=HIT, so the presence and the absence of the cache header
  // are both checked in one run.
  FarmProcess farm({.edges = {"127.0.0.2", "127.0.0.3,cache=HIT"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  EXPECT_EQ(farm.URL(probe::kTestFilePath), "https://localhost:" + std::to_string(farm.port()) + probe::kTestFilePath);

  Client client(farm.ca_file());
  Response r = client.Get(farm.URL(probe::kTestFilePath), farm.port(), {.pin = "127.0.0.2"});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(static_cast<int64_t>(r.body.size()), probe::kTestFileSize);
  EXPECT_EQ(Sha256Hex(r.body), probe::kTestFileSHA256);
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("content-encoding"), "");
  EXPECT_EQ(r.Header("cf-cache-status"), "") << "edge without cache= sends no cache header";
  std::string etag = r.Header("etag");
  // The shortest tag with content is two quotes around one character. This also makes sure that
  // front() below is not called on an empty string.
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"') << "strong validator";

  // All eight segments over one kept-alive connection to the other edge.
  Client seg_client(farm.ca_file());
  for (const auto& seg : probe::SegmentTable()) {
    // The same client and pin in each round, so the eight requests can share a connection; the log
    // check below proves that they did.
    Response s = seg_client.Get(farm.URL(seg.path), farm.port(), {.pin = "127.0.0.3"});
    ASSERT_EQ(s.code, CURLE_OK) << seg.path;
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(Sha256Hex(s.body), seg.sha256) << seg.path;
    EXPECT_EQ(s.Header("cf-cache-status"), "HIT");
  }

  auto conns = farm.ReadLog("conn");
  auto reqs = farm.ReadLog("request");
  // One connection for each of the two clients.
  ASSERT_EQ(conns.size(), 2u);
  // One request for the whole file and eight for the segments.
  ASSERT_EQ(reqs.size(), 9u);
  // Starts at 1 because entry 0 is the request to the other edge. Entry 1 then serves as the
  // reference for the shared connection.
  for (size_t i = 1; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i]["edge"], "127.0.0.3");
    EXPECT_EQ(reqs[i]["conn"], reqs[1]["conn"]) << "keep-alive reuses the connection";
    EXPECT_EQ(reqs[i]["bytes_sent"], probe::kSegmentSize);
  }
  EXPECT_TRUE(farm.Stop()) << "exit status 0 after SIGTERM";
}

TEST(EdgeFarm, LogRecordsEdgeSniAndHostOfEveryConnection) {
  FarmProcess farm({.edges = {"127.0.0.2", "127.0.0.3", "127.0.0.4"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  for (std::string edge : {"127.0.0.4", "127.0.0.2"}) {
    Response r = Fetch(farm, "/gen/10.bin", {.pin = edge});
    ASSERT_EQ(r.code, CURLE_OK);
  }
  auto conns = farm.ReadLog("conn");
  auto reqs = farm.ReadLog("request");
  // Two and not three: an edge nobody connects to leaves no line.
  ASSERT_EQ(conns.size(), 2u);
  ASSERT_EQ(reqs.size(), 2u);
  // Host carries the port because it is not the default one for HTTPS, whereas SNI is the bare
  // name.
  const std::string host = "localhost:" + std::to_string(farm.port());
  const char* edges[] = {"127.0.0.4", "127.0.0.2"};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(conns[i]["edge"], edges[i]);
    EXPECT_EQ(conns[i]["sni"], "localhost");
    EXPECT_EQ(conns[i]["alpn"], "http/1.1");
    EXPECT_EQ(reqs[i]["edge"], edges[i]);
    EXPECT_EQ(reqs[i]["sni"], "localhost");
    EXPECT_EQ(reqs[i]["host"], host);
    EXPECT_EQ(reqs[i]["method"], "GET");
    EXPECT_EQ(reqs[i]["path"], "/gen/10.bin");
    EXPECT_EQ(reqs[i]["status"], 200);
    EXPECT_EQ(reqs[i]["bytes_sent"], 10);
    // The conn value joins a request line to the connection line it belongs to.
    EXPECT_EQ(reqs[i]["conn"], conns[i]["conn"]);
  }
  // Connection ids must differ across edges too, or requests could not be assigned to their
  // connection.
  EXPECT_NE(conns[0]["conn"], conns[1]["conn"]);
}

TEST(EdgeFarm, RangesStatusesAndValidators) {
  FarmProcess farm({.edges = {"127.0.0.2"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const std::string file8m = Deployed(probe::kTestFilePath);
  // A HEAD request fetches the edge's own tag first, so the If-Range rows need no tag written out
  // by hand.
  Response probe_etag = Fetch(farm, "/gen/1000.bin", {.pin = "127.0.0.2", .head = true});
  const std::string gen_etag = probe_etag.Header("etag");
  // Fatal, because with an empty tag the If-Range rows below would no longer test a matching
  // validator.
  ASSERT_FALSE(gen_etag.empty());

  struct Case {
    std::string name, path;
    std::vector<std::string> headers;
    long status;
    std::string content_range;  // expected, "" = absent
    std::string body;           // expected body
  };
  // Ranges are inclusive and count from 0. "bytes=-3" asks for the last three of 1000 bytes, which
  // start at 1000 - 3 = 997, while "bytes=1000-" starts just past the last byte, 999, and cannot
  // be satisfied. A range the edge does not honour gives a plain 200 with the whole object.
  const std::vector<Case> cases = {
      {"health range", probe::kTestFilePath, {"Range: bytes=0-65535"}, 206, "bytes 0-65535/8388608",
       file8m.substr(0, 65536)},
      {"open end", "/gen/1000.bin", {"Range: bytes=990-"}, 206, "bytes 990-999/1000", GenBytes(990, 10)},
      {"suffix", "/gen/1000.bin", {"Range: bytes=-3"}, 206, "bytes 997-999/1000", GenBytes(997, 3)},
      {"end cut to size", "/gen/1000.bin", {"Range: bytes=0-5000"}, 206, "bytes 0-999/1000", GenBytes(0, 1000)},
      {"first byte", "/gen/1000.bin", {"Range: bytes=0-0"}, 206, "bytes 0-0/1000", GenBytes(0, 1)},
      {"unsatisfiable", "/gen/1000.bin", {"Range: bytes=1000-"}, 416, "bytes */1000", ""},
      {"no range", "/gen/1000.bin", {}, 200, "", GenBytes(0, 1000)},
      {"several ranges ignored", "/gen/1000.bin", {"Range: bytes=0-1,5-6"}, 200, "", GenBytes(0, 1000)},
      {"if-range matches", "/gen/1000.bin", {"Range: bytes=1-2", "If-Range: " + gen_etag}, 206, "bytes 1-2/1000",
       GenBytes(1, 2)},
      {"if-range differs", "/gen/1000.bin", {"Range: bytes=1-2", "If-Range: \"other\""}, 200, "",
       GenBytes(0, 1000)},
      {"weak if-range", "/gen/1000.bin", {"Range: bytes=1-2", "If-Range: W/" + gen_etag}, 200, "",
       GenBytes(0, 1000)},
      {"empty gen", "/gen/0.bin", {}, 200, "", ""},
  };
  Client client(farm.ca_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = client.Get(farm.URL(c.path), farm.port(), {.pin = "127.0.0.2", .headers = c.headers});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    // A 416 answer has no expected body or length in the table, so only its status and headers are
    // compared.
    if (c.status != 416) {
      // Compared with == inside EXPECT_TRUE so that a failure prints a size and not many kilobytes
      // of binary data.
      EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
      EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    }
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  }

  // A name that was never generated, a length that is no number, a negative length, and the root,
  // which names no object.
  for (const char* missing : {"/files/nothing.bin", "/gen/x.bin", "/gen/-1.bin", "/"}) {
    Response r = client.Get(farm.URL(missing), farm.port(), {.pin = "127.0.0.2"});
    EXPECT_EQ(r.status, 404) << missing;
  }
  Response head = client.Get(farm.URL(probe::kTestFilePath), farm.port(), {.pin = "127.0.0.2", .head = true});
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send, 8 * 1024 * 1024, though no body follows.
  EXPECT_EQ(head.Header("content-length"), "8388608");
  EXPECT_TRUE(head.body.empty());
}

// The fault kinds, each on its own edge so counts do not interfere.
TEST(EdgeFarm, FaultsBehaveAsDocumented) {
  const std::string path = "/gen/100000.bin";
  const std::string whole = GenBytes(0, 100000);
  // An edge keeps its fault for as long as the farm runs, and only the one with #1 goes back to
  // normal answers after a request.
  FarmProcess farm({.edges = {
                        "127.0.0.2,fault=flip",
                        "127.0.0.3,fault=cut:1000",
                        "127.0.0.4,fault=status:503#1",
                        "127.0.0.5,fault=extra:7",
                        "127.0.0.6,fault=shortlen:10",
                        "127.0.0.7,fault=nolen",
                        "127.0.0.8,fault=gzip",
                        "127.0.0.9,fault=noranges",
                        "127.0.0.10,fault=overflow:5",
                        "127.0.0.11,fault=status:404@/gen/5.bin",
                        "127.0.0.12,fault=stall",
                        "127.0.0.13,fault=stallbody:100",
                    }});
  ASSERT_TRUE(farm.ok()) << farm.error();
  Client c(farm.ca_file());
  // Takes the options by value, so setting the pin does not touch the caller's object. An empty
  // path means the 100000-byte object used by most blocks.
  auto get = [&](const std::string& edge, const std::string& p = "", RequestOptions o = {}) {
    o.pin = edge;
    return c.Get(farm.URL(p.empty() ? path : p), farm.port(), o);
  };

  {
    SCOPED_TRACE("flip");
    Response r = get("127.0.0.2");
    ASSERT_EQ(r.code, CURLE_OK);
    ASSERT_EQ(r.body.size(), whole.size());
    // Collects each differing position, so the test proves that exactly one byte changed and not
    // merely that the middle one did.
    std::vector<size_t> diffs;
    for (size_t i = 0; i < whole.size(); i++) {
      if (r.body[i] != whole[i]) diffs.push_back(i);
    }
    ASSERT_EQ(diffs.size(), 1u);
    // 100000 / 2 = 50000.
    EXPECT_EQ(diffs[0], whole.size() / 2);
    // Flip acts on the served range's own middle.
    Response part = get("127.0.0.2", "", {.headers = {"Range: bytes=10-19"}});
    EXPECT_EQ(part.status, 206);
    std::string want = whole.substr(10, 10);
    // The answer is 10 bytes long, so its middle is index 5. That is byte 15 of the object, far
    // from the 50000 of the full answer.
    want[5] ^= 0x01;
    EXPECT_EQ(part.body, want);
  }
  {
    SCOPED_TRACE("cut");
    Response r = get("127.0.0.3");
    // The answer declares 100000 bytes and ends after 1000. The test accepts any failure code,
    // since what matters is that the client notices.
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.Header("content-length"), "100000");
    EXPECT_EQ(r.body, whole.substr(0, 1000));
  }
  {
    SCOPED_TRACE("status#1");
    // The order counts: the first request uses up the single turn that #1 allows, and the second
    // must get the real content on the same edge.
    Response first = get("127.0.0.4");
    Response second = get("127.0.0.4");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, whole);
  }
  {
    SCOPED_TRACE("extra");
    Response r = get("127.0.0.5");
    ASSERT_EQ(r.code, CURLE_OK);
    // 100000 + 7. The client sees a complete answer because length and body agree; only comparing
    // it with the true content reveals the surplus.
    EXPECT_EQ(r.Header("content-length"), "100007");
    EXPECT_EQ(r.body.size(), 100007u);
    EXPECT_EQ(r.body.substr(0, 100000), whole);
  }
  {
    SCOPED_TRACE("shortlen");
    Response r = get("127.0.0.6");
    ASSERT_EQ(r.code, CURLE_OK);
    // 100000 - 10, and just as many bytes are sent, so the transfer succeeds although the object
    // is incomplete.
    EXPECT_EQ(r.Header("content-length"), "99990");
    EXPECT_EQ(r.body, whole.substr(0, 99990));
    Response again = get("127.0.0.6");  // the connection stays usable
    EXPECT_EQ(again.code, CURLE_OK);
  }
  {
    SCOPED_TRACE("nolen");
    Response r = get("127.0.0.7");
    // Without a length the end of the connection marks the end of the body. The transfer still
    // counts as complete because the edge closes TLS properly, unlike in the cut case.
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.Header("content-length"), "");
    EXPECT_EQ(r.body, whole);
  }
  {
    SCOPED_TRACE("gzip");
    Response r = get("127.0.0.8");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.Header("content-encoding"), "gzip");
    // Get does not ask libcurl to decode content, so the body arrives as sent and the misleading
    // header causes no error.
    EXPECT_EQ(r.body, whole) << "body is unchanged";
  }
  {
    SCOPED_TRACE("noranges");
    Response r = get("127.0.0.9", "", {.headers = {"Range: bytes=0-65535"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-range"), "");
    EXPECT_EQ(r.body, whole);
  }
  {
    SCOPED_TRACE("overflow");
    Response r = get("127.0.0.10");
    EXPECT_EQ(r.Header("content-length"), "100000");
    // The result code is left open here, and only the bytes within the declared length are
    // compared. Both sides are cut with min, so a shorter body does not fail this line.
    EXPECT_EQ(r.body.substr(0, std::min<size_t>(r.body.size(), 100000)), whole.substr(0, std::min<size_t>(r.body.size(), 100000)));
    auto reqs = farm.ReadLog("request");
    ASSERT_FALSE(reqs.empty());
    // The surplus shows in the farm's log and not at the client, which stops at the declared
    // length: 100000 + 5.
    EXPECT_EQ(reqs.back()["bytes_sent"], 100005);
  }
  {
    SCOPED_TRACE("path filter");
    EXPECT_EQ(get("127.0.0.11", "/gen/5.bin").status, 404);
    // Same edge, other path: the fault must not apply to it.
    EXPECT_EQ(get("127.0.0.11", "/gen/6.bin").status, 200);
  }
  {
    SCOPED_TRACE("stall and stallbody");
    Response r = get("127.0.0.12", "", {.timeout_ms = 700});
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
    // No header arrived before the timeout, so there is no status to report, in contrast to
    // stallbody below.
    EXPECT_EQ(r.status, 0);
    Response b = get("127.0.0.13", "", {.timeout_ms = 700});
    EXPECT_EQ(b.code, CURLE_OPERATION_TIMEDOUT);
    // The headers came through before the stall, so the status is known even though the transfer
    // timed out after 100 body bytes.
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, whole.substr(0, 100));
  }
  // Stalled connections must not hold up the stop.
  EXPECT_TRUE(farm.Stop());
}

// The newest request line that `edge` logged.
nlohmann::json LastRequest(const FarmProcess& farm, const std::string& edge) {
  auto reqs = farm.ReadLog("request");
  // Walks the log backwards, so the first match is the newest line of that edge even when other
  // edges logged later.
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    if ((*it)["edge"] == edge) return *it;
  }
  ADD_FAILURE() << "no request logged by " << edge;
  // An empty object lets the caller go on: looking up a missing key in it gives a null, which
  // fails the comparison and does not throw.
  return nlohmann::json::object();
}

using Opt = std::optional<std::string>;

// Walks each etag mode through If-Range values that match and that do not. A request keeps its
// range only when the value is exactly the edge's own strong tag.
TEST(EdgeFarm, EtagModesAndStrongIfRangeAreServedAndLogged) {
  FarmProcess farm({.edges = {"127.0.0.2", "127.0.0.3,etag=weak", "127.0.0.4,etag=none", "127.0.0.5,etag=v:run-2"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  struct Case {
    std::string edge;
    // nullopt means that no header is sent, which is a different case from an empty one: the first
    // keeps the range, the second loses it.
    Opt if_range;  // sent as is; "" sends the header empty
    long status;
    std::string etag;  // "" = absent
  };
  const std::string strong = "\"gen-1000\"", weak = "W/\"gen-1000\"";
  // A weak tag never keeps the range, not even on the edge that sends that very tag, and an edge
  // without a tag has nothing a tag could match. The edge with v:run-2 refuses the tag that the
  // first edge accepts for the same object.
  const std::vector<Case> cases = {
      {"127.0.0.2", std::nullopt, 206, strong},
      {"127.0.0.2", strong, 206, strong},
      {"127.0.0.2", weak, 200, strong},
      {"127.0.0.2", "Sat, 01 Jan 2000 00:00:00 GMT", 200, strong},
      {"127.0.0.2", "", 200, strong},
      {"127.0.0.3", std::nullopt, 206, weak},
      {"127.0.0.3", weak, 200, weak},
      {"127.0.0.3", strong, 200, weak},
      {"127.0.0.4", std::nullopt, 206, ""},
      {"127.0.0.4", strong, 200, ""},
      {"127.0.0.5", "\"run-2\"", 206, "\"run-2\""},
      {"127.0.0.5", strong, 200, "\"run-2\""},
  };
  Client client(farm.ca_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " If-Range " + c.if_range.value_or("(none)"));
    std::vector<std::string> headers = {"Range: bytes=10-19"};
    // libcurl sends an empty header when it is written with ';'.
    if (c.if_range) headers.push_back(c.if_range->empty() ? "If-Range;" : "If-Range: " + *c.if_range);
    Response r = client.Get(farm.URL("/gen/1000.bin"), farm.port(), {.pin = c.edge, .headers = headers});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("etag"), c.etag);
    // The status tells which body to expect: 206 brings bytes 10 to 19, and 200 brings all 1000.
    EXPECT_EQ(r.body, c.status == 206 ? GenBytes(10, 10) : GenBytes(0, 1000));
    nlohmann::json logged = LastRequest(farm, c.edge);
    EXPECT_EQ(logged["range"], "bytes=10-19");
    EXPECT_EQ(logged["status"], c.status);
    if (c.if_range) {
      // The default value keeps an absent key apart from an empty string, so the row with the
      // empty header really proves that it was logged.
      EXPECT_EQ(logged.value("if_range", "(absent)"), *c.if_range);
    } else {
      EXPECT_FALSE(logged.contains("if_range"));
    }
  }
}

// v2after counts content requests per edge; a 404 is not one. Last-Modified
// and a date in If-Range follow the version served.
TEST(EdgeFarm, ObjectsChangeAfterKRequestsPerEdge) {
  FarmProcess farm({.edges = {"127.0.0.2,lastmod=on,v2after=2", "127.0.0.3,lastmod=on,v2after=0",
                              "127.0.0.4,etag=none,lastmod=on,ifrange=ignore,v2after=1"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  // Exactly one hour apart, the distance between the two versions of an object.
  const std::string v1_lm = "Tue, 14 Nov 2023 22:13:20 GMT", v2_lm = "Tue, 14 Nov 2023 23:13:20 GMT";
  std::string v2_body = GenBytes(10, 10);
  // Iterates by reference to change the expected bytes in place.
  for (char& c : v2_body) c = SecondVersionByte(c);
  struct Case {
    std::string edge;
    std::string path;
    Opt if_range;
    long status;
    std::string etag, last_modified;
    bool second;  // the body is of the second version
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "/gen/1000.bin", std::nullopt, 206, "\"gen-1000\"", v1_lm, false},
      {"127.0.0.2", "/missing.bin", std::nullopt, 404, "", "", false},
      {"127.0.0.2", "/gen/1000.bin", v1_lm, 206, "\"gen-1000\"", v1_lm, false},
      {"127.0.0.2", "/gen/1000.bin", v1_lm, 200, "\"v2-gen-1000\"", v2_lm, true},
      {"127.0.0.2", "/gen/1000.bin", v2_lm, 206, "\"v2-gen-1000\"", v2_lm, true},
      {"127.0.0.3", "/gen/1000.bin", std::nullopt, 206, "\"v2-gen-1000\"", v2_lm, true},
      {"127.0.0.4", "/gen/1000.bin", v1_lm, 206, "", v1_lm, false},
      {"127.0.0.4", "/gen/1000.bin", v1_lm, 206, "", v2_lm, true},
  };
  Client client(farm.ca_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " " + c.path + " If-Range " + c.if_range.value_or("(none)"));
    std::vector<std::string> headers = {"Range: bytes=10-19"};
    if (c.if_range) headers.push_back("If-Range: " + *c.if_range);
    Response r = client.Get(farm.URL(c.path), farm.port(), {.pin = c.edge, .headers = headers});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("etag"), c.etag);
    EXPECT_EQ(r.Header("last-modified"), c.last_modified);
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.second ? v2_body : GenBytes(10, 10));
    } else if (c.status == 200) {
      // Both versions have the same size, so this checks only that the whole object came; the tag
      // and the date above show which version it was.
      EXPECT_EQ(r.body.size(), 1000u);
    }
  }
}

TEST(EdgeFarm, WrongRangeFaultsChangeOnly206Answers) {
  // The faults sit on separate edges, and the rows send each edge both a satisfiable range and a
  // request that must stay unaffected.
  FarmProcess farm({.edges = {"127.0.0.2,fault=shiftrange:100", "127.0.0.3,fault=badtotal:5", "127.0.0.4,fault=nocr",
                              "127.0.0.5,fault=multirange"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  struct Case {
    std::string edge;
    Opt range;
    long status;
    std::string content_range;  // "" = absent
    std::string body;
  };
  // With shiftrange:100, 10-19 becomes 110-119, and 890-949 would become 990-1049 but is cut at
  // the last byte, 999, leaving 10 bytes. With badtotal:5 only the total changes, 1000 + 5 = 1005.
  // The rows with 200 and 416 show that other answers keep their true values.
  const std::vector<Case> cases = {
      {"127.0.0.2", "bytes=10-19", 206, "bytes 110-119/1000", GenBytes(110, 10)},
      {"127.0.0.2", "bytes=890-949", 206, "bytes 990-999/1000", GenBytes(990, 10)},
      {"127.0.0.2", std::nullopt, 200, "", GenBytes(0, 1000)},
      {"127.0.0.3", "bytes=10-19", 206, "bytes 10-19/1005", GenBytes(10, 10)},
      {"127.0.0.3", std::nullopt, 200, "", GenBytes(0, 1000)},
      {"127.0.0.3", "bytes=1000-", 416, "bytes */1000", ""},
      {"127.0.0.4", "bytes=10-19", 206, "", GenBytes(10, 10)},
      {"127.0.0.4", "bytes=1000-", 416, "bytes */1000", ""},
      {"127.0.0.5", "bytes=10-19", 206, "bytes 10-19,10-19/1000", GenBytes(10, 10)},
      {"127.0.0.5", std::nullopt, 200, "", GenBytes(0, 1000)},
  };
  Client client(farm.ca_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " " + c.range.value_or("(no range)"));
    std::vector<std::string> headers;
    if (c.range) headers.push_back("Range: " + *c.range);
    Response r = client.Get(farm.URL("/gen/1000.bin"), farm.port(), {.pin = c.edge, .headers = headers});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    if (c.status != 416) {
      EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
      // The length must match the bytes really served: 10 for the shifted range that was cut at
      // the end, not the 60 that were requested.
      EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    }
  }
}

// What a chunked download sees: faults aimed at one chunk by its start.
TEST(EdgeFarm, ChunkFilterPicksRequestsByRangeStart) {
  const std::string big = "/gen/100000.bin";
  // Two faults on one edge: the cut needs path, range start and a free turn, while the 503 needs
  // only the range start.
  FarmProcess farm({.edges = {"127.0.0.2,fault=cut:100@" + big + "^40000#1,fault=status:503^20000"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  // The log repeats a fault exactly as the spec spelled it, filters included, so these strings
  // serve as the expected entries.
  const std::string cut = "cut:100@" + big + "^40000#1", unavailable = "status:503^20000";
  struct Case {
    std::string path;
    Opt range;
    bool complete;  // libcurl got the whole answer
    long status;
    std::string body;
    std::vector<std::string> faults;  // as logged
  };
  // The order matters because of #1. The suffix range -60000 also begins at 100000 - 60000 =
  // 40000, but the filter looks for that start written in the header, so it does not match. In the
  // last row the 503 wins over the 416 that a start of 20000 in a 1000-byte object would otherwise
  // get.
  const std::vector<Case> cases = {
      // The first chunk does not use up the cut's single turn...
      {big, "bytes=0-19999", true, 206, GenBytes(0, 20000), {}},
      // ...so the chunk at 40000 is cut the first time only.
      {big, "bytes=40000-59999", false, 206, GenBytes(40000, 100), {cut}},
      {big, "bytes=40000-59999", true, 206, GenBytes(40000, 20000), {}},
      {big, std::nullopt, true, 200, GenBytes(0, 100000), {}},
      {big, "bytes=-60000", true, 206, GenBytes(40000, 60000), {}},
      {big, "bytes=20000-39999", true, 503, "fault: status 503\n", {unavailable}},
      {big, "bytes=20000-", true, 503, "fault: status 503\n", {unavailable}},
      {big, "bytes=20001-39999", true, 206, GenBytes(20001, 19999), {}},
      {"/gen/1000.bin", "bytes=40000-", true, 416, "", {}},
      {"/gen/1000.bin", "bytes=20000-", true, 503, "fault: status 503\n", {unavailable}},
  };
  Client client(farm.ca_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range.value_or("(no range)"));
    std::vector<std::string> headers;
    if (c.range) headers.push_back("Range: " + *c.range);
    Response r = client.Get(farm.URL(c.path), farm.port(), {.pin = "127.0.0.2", .headers = headers});
    // Compares success itself, since a row states only whether the answer was complete. The cut
    // chunk still has status 206, because its headers arrived.
    EXPECT_EQ(r.code == CURLE_OK, c.complete) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416) {
      EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
    }
    nlohmann::json logged = LastRequest(farm, "127.0.0.2");
    EXPECT_EQ(logged["range"], c.range.value_or(""));
    EXPECT_EQ(logged["status"], c.status);
    // An empty list must be logged as an empty array, so rows without a fault check that nothing
    // was applied by mistake.
    EXPECT_EQ(logged["faults"], nlohmann::json(c.faults));
  }
}

// The faults a download combines with its ranged requests, on 206 answers.
TEST(EdgeFarm, BodyFaultsOnRangedAnswers) {
  struct Case {
    std::string edge, faults;
    bool complete;  // libcurl got the whole answer
    long status;
    Opt content_length, content_range;
    std::string body;
    int64_t bytes_sent;          // as logged
    std::optional<bool> closes;  // the connection ends after the answer; nullopt: stalled
  };
  const std::string range = "bytes 1000-1999/100000";
  std::string flipped = GenBytes(1000, 1000);
  // The middle of the 1000 bytes served, which is byte 1500 of the object.
  flipped[500] ^= 0x01;
  // Lengths refer to the 1000-byte range and not to the object, so shortlen:1 declares 999. In the
  // nolen and overflow row the surplus byte equals the first byte of the range, GenByte(1000),
  // making 1001 bytes. The fault text "fault: status 503\n" is 18 bytes long.
  const std::vector<Case> cases = {
      {"127.0.0.2", ",fault=cut:100", false, 206, "1000", range, GenBytes(1000, 100), 100, true},
      {"127.0.0.3", ",fault=shortlen:1", true, 206, "999", range, GenBytes(1000, 999), 999, false},
      {"127.0.0.4", ",fault=nolen,fault=overflow:1", true, 206, std::nullopt, range,
       GenBytes(1000, 1000) + GenByte(1000), 1001, true},
      {"127.0.0.5", ",fault=noranges", true, 200, "100000", std::nullopt, GenBytes(0, 100000), 100000, false},
      {"127.0.0.6", ",fault=status:503", true, 503, "18", std::nullopt, "fault: status 503\n", 18, false},
      {"127.0.0.7", ",fault=stallbody:100", false, 206, "1000", range, GenBytes(1000, 100), 100, std::nullopt},
      {"127.0.0.8", ",fault=flip", true, 206, "1000", range, flipped, 1000, false},
  };
  FarmOptions options;
  // The edges are built from the same table as the expectations, so adding a row is enough to add
  // its edge.
  for (const auto& c : cases) options.edges.push_back(c.edge + c.faults);
  FarmProcess farm(options);
  ASSERT_TRUE(farm.ok()) << farm.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + c.faults);
    // A new client for each row, so the check on connection reuse below concerns this edge's
    // connection alone.
    Client client(farm.ca_file());
    RequestOptions o = {.pin = c.edge, .headers = {"Range: bytes=1000-1999"}};
    // The stalled answer never ends by itself, so the timeout has to end it.
    if (!c.closes) o.timeout_ms = 700;
    Response r = client.Get(farm.URL("/gen/100000.bin"), farm.port(), o);
    EXPECT_EQ(r.code == CURLE_OK, c.complete) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    // Goes through the map and not only through Header(), because an absent header and an empty
    // one must be told apart here.
    EXPECT_EQ(r.headers.count("content-length") ? Opt(r.Header("content-length")) : std::nullopt, c.content_length);
    EXPECT_EQ(r.headers.count("content-range") ? Opt(r.Header("content-range")) : std::nullopt, c.content_range);
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
    nlohmann::json first = LastRequest(farm, c.edge);
    EXPECT_EQ(first["bytes_sent"], c.bytes_sent);
    // After a timeout there is no finished answer to follow up, so the reuse check is skipped for
    // the stalled row.
    if (!c.closes) continue;
    // The edge must announce beforehand what it is going to do: "Connection: close" is present
    // exactly in the rows where the connection ends.
    EXPECT_EQ(r.Header("connection") == "close", *c.closes);
    // A second request through the same client shows whether the connection lived on.
    client.Get(farm.URL("/gen/10.bin"), farm.port(), {.pin = c.edge});
    nlohmann::json second = LastRequest(farm, c.edge);
    // A new conn id means that the client had to reconnect. The second answer itself is not looked
    // at, since the edge's fault may apply to it as well.
    EXPECT_EQ(second["conn"] != first["conn"], *c.closes);
  }
}

TEST(EdgeFarm, StopEndsAStallHeldByALiveClient) {
  FarmProcess farm({.edges = {"127.0.0.2,fault=stall"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  Response r;
  // The 60 s timeout is long enough that the farm's stop, and not the client giving up, ends the
  // stall. The thread writes r, so r must not be read before the join.
  std::thread client([&] { r = Fetch(farm, "/gen/10.bin", {.pin = "127.0.0.2", .timeout_ms = 60000}); });
  // Wait until the farm holds the request.
  for (int i = 0; i < 6000 && farm.ReadLog("request").empty(); i++) {
    // At most 6000 rounds of 10 ms, so the wait is limited to about a minute if the request never
    // shows up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Runs before the join, since the client returns only when the farm drops its connection. The
  // result is kept and checked after the join, where a failed check can no longer leave a running
  // thread behind.
  bool clean = farm.Stop();
  client.join();
  EXPECT_TRUE(clean) << "a stall must end on SIGTERM, not need SIGKILL";
  EXPECT_NE(r.code, CURLE_OK);
  auto reqs = farm.ReadLog("request");
  ASSERT_EQ(reqs.size(), 1u);
  // The request was logged although it never got an answer, and the line says why.
  EXPECT_EQ(reqs[0]["stalled"], true);
}

TEST(EdgeFarm, RateLimitHoldsRoughly) {
  const int64_t rate = 4 << 20;  // 4 MiB/s
  FarmProcess farm({.edges = {"127.0.0.2,rate=" + std::to_string(rate), "127.0.0.3"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  // 2 MiB at 4 MiB/s takes about half a second, long enough to measure without slowing the suite.
  const int64_t size = 2 << 20;
  Response slow = Fetch(farm, "/gen/" + std::to_string(size) + ".bin", {.pin = "127.0.0.2"});
  // The edge without a limit serves only as a comparison in the printed line; no bound is set on
  // its speed.
  Response fast = Fetch(farm, "/gen/" + std::to_string(size) + ".bin", {.pin = "127.0.0.3"});
  ASSERT_EQ(slow.code, CURLE_OK);
  ASSERT_EQ(fast.code, CURLE_OK);
  ASSERT_EQ(static_cast<int64_t>(slow.body.size()), size);
  double measured = static_cast<double>(size) / slow.seconds;
  std::printf("rate limit %lld B/s: measured %.0f B/s over %.3f s; unlimited edge %.0f B/s\n",
              static_cast<long long>(rate), measured, slow.seconds, static_cast<double>(size) / fast.seconds);
  // Pacing can only slow a transfer down, so this bound cannot flake: the
  // paced edge never delivers at twice its rate.
  EXPECT_LT(measured, 2.0 * static_cast<double>(rate));
}

// The total limit holds over all connections to the edge together. Pacing
// can only slow the edge down, so the lower bound on the time cannot flake;
// how close it comes to the limit is printed.
TEST(EdgeFarm, TotalCapIsSharedByParallelConnections) {
  const int64_t cap = 4 << 20;
  // Eight connections of 2 MiB make 16 MiB, so at 4 MiB/s in all they need about 4 s. If each
  // connection had the cap to itself, about half a second would do.
  const int64_t each = 2 << 20;
  const int conns = 8;
  FarmProcess farm({.edges = {"127.0.0.2,cap=" + std::to_string(cap)}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  // Sized in advance, so each thread writes its own element and the vector never reallocates; no
  // lock is needed.
  std::vector<Response> got(conns);
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++) {
      // i is captured by value because the loop goes on changing it while the threads start.
      threads.emplace_back([&, i] {
        // Fetch creates a Client of its own in each thread, as a libcurl easy handle must not be
        // used by two threads at once.
        got[i] = Fetch(farm, "/gen/" + std::to_string(each) + ".bin", {.pin = "127.0.0.2", .timeout_ms = 60000});
      });
    }
    for (auto& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Response& r : got) {
    // Checked only after the joins, so a fatal failure cannot return while threads are still
    // running.
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, GenBytes(0, each));
  }
  double rate = static_cast<double>(each * conns) / seconds;
  std::printf("cap %lld B/s over %d connections: %.0f B/s in all (%.1f%% of the cap)\n",
              static_cast<long long>(cap), conns, rate, 100.0 * rate / static_cast<double>(cap));
  // Ahead of the cap by at most the 50 ms the farm makes up for late
  // wake-ups and a slice per connection.
  const double total = static_cast<double>(each * conns);
  // The allowance is 4194304 * 0.05 = 209715 bytes plus 8 * 16384 = 131072, together about 340787
  // of the 16777216 bytes. Leaving them out of the total puts the bound about 2 percent above the
  // cap.
  EXPECT_LE(rate, static_cast<double>(cap) * total / (total - static_cast<double>(cap) * 0.05 - conns * 16384.0));
  auto conn_lines = farm.ReadLog("conn");
  EXPECT_EQ(conn_lines.size(), static_cast<size_t>(conns)) << "one connection per fetch, all to the capped edge";
}

TEST(EdgeFarm, TrickleAndSilentEdges) {
  FarmProcess farm({.edges = {"127.0.0.2,fault=trickle:1000", "127.0.0.3,fault=silent#1"}});
  ASSERT_TRUE(farm.ok()) << farm.error();

  // A trickle: the first bytes at once, then one a second, so a client
  // that waits 2.5 s holds barely more than those.
  Response t = Fetch(farm, "/gen/100000.bin", {.pin = "127.0.0.2", .timeout_ms = 2500});
  EXPECT_EQ(t.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(t.status, 200);
  EXPECT_GE(t.body.size(), 1000u);
  // In 2.5 s about two bytes follow the first 1000; the bound of 1005 leaves room for timing
  // without letting a normal transfer pass.
  EXPECT_LE(t.body.size(), 1005u);
  EXPECT_EQ(t.body, GenBytes(0, static_cast<int64_t>(t.body.size())));

  // A black hole takes the connection but never finishes the handshake;
  // #1 makes it hold only the first one.
  Response s = Fetch(farm, "/gen/10.bin", {.pin = "127.0.0.3", .timeout_ms = 1500});
  EXPECT_EQ(s.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(s.code);
  // The client never got past the handshake, so there is no HTTP status.
  EXPECT_EQ(s.status, 0);
  // The fault counts connections, and the first one has used its only turn, so this one is served
  // normally.
  Response after = Fetch(farm, "/gen/10.bin", {.pin = "127.0.0.3"});
  EXPECT_EQ(after.code, CURLE_OK);
  EXPECT_EQ(after.body, GenBytes(0, 10));

  int silent = 0;
  for (const auto& c : farm.ReadLog("conn")) {
    // Ordinary connection lines lack the key, so it is read with a default of false.
    if (c.value("silent", false)) {
      silent++;
      EXPECT_EQ(c["edge"], "127.0.0.3");
      EXPECT_FALSE(c.contains("sni")) << "no handshake took place";
    }
  }
  EXPECT_EQ(silent, 1);
  std::vector<nlohmann::json> trickled;
  for (const auto& r : farm.ReadLog("request")) {
    if (r["edge"] == "127.0.0.2") trickled.push_back(r);
  }
  ASSERT_EQ(trickled.size(), 1u);
  // The position where the slow part begins, which is the number given to the fault.
  EXPECT_EQ(trickled[0]["trickle_from"], 1000);
}

// An edge that sends clients off to cleartext, and the cleartext answer the
// farm gives on the same port, which is never the content and is logged apart.
TEST(EdgeFarm, CleartextRedirectRawLengthAndCleartextAnswers) {
  FarmProcess farm({.edges = {"127.0.0.2,fault=redirect:http@/gen/10.bin", "127.0.0.3,fault=rawlen:+10"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  // The redirect keeps the farm's port, because cleartext and TLS share it.
  const std::string cleartext = "http://localhost:" + std::to_string(farm.port()) + "/gen/10.bin";
  Response moved = Fetch(farm, "/gen/10.bin", {.pin = "127.0.0.2"});
  EXPECT_EQ(moved.code, CURLE_OK) << curl_easy_strerror(moved.code);
  // Get does not tell libcurl to follow redirects, so the 302 itself is what the test sees.
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.Header("location"), cleartext);
  EXPECT_EQ(Fetch(farm, "/gen/20.bin", {.pin = "127.0.0.2"}).status, 200) << "only the path given";

  Response raw = Fetch(farm, "/gen/10.bin", {.pin = "127.0.0.3"});
  EXPECT_EQ(raw.status, 200);
  // The text goes out as written, sign included. Ten bytes is the true size, so the body is whole;
  // how libcurl ends such a transfer is not checked.
  EXPECT_EQ(raw.Header("content-length"), "+10");
  EXPECT_EQ(raw.body, GenBytes(0, 10));

  // Confirms that the redirect above was not followed, so the single line expected below can only
  // come from the next request.
  EXPECT_TRUE(farm.ReadLog("cleartext").empty());
  Client c(farm.ca_file());
  // The http scheme makes libcurl send the request line straight away, without a TLS handshake
  // record, and that is how the farm tells cleartext apart.
  Response plain = c.Get(cleartext, farm.port(), {.pin = "127.0.0.2"});
  EXPECT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "cleartext answer: not the content\n");
  auto lines = farm.ReadLog("cleartext");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["edge"], "127.0.0.2");
  EXPECT_EQ(lines[0]["request"], "GET /gen/10.bin HTTP/1.1");
  EXPECT_EQ(farm.ReadLog("request").size(), 3u) << "the cleartext request is no request of the edge";
}

TEST(EdgeFarm, DeadEdgeRefusesConnections) {
  FarmProcess farm({.edges = {"127.0.0.2"}});
  ASSERT_TRUE(farm.ok()) << farm.error();
  std::string dead = DeadEdgeAddress(farm.port());
  Response r = Fetch(farm, "/gen/10.bin", {.pin = dead, .timeout_ms = 5000});
  // The code separates a refused connection from an address that swallows packets, which would end
  // in a timeout after 5 s.
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << dead << ": " << curl_easy_strerror(r.code);
}

TEST(EdgeFarm, ServesADirectoryWithoutEscapingIt) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/velquist-farmdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path root(tmpl);
  std::filesystem::create_directories(root / "site" / "sub");
  std::ofstream(root / "site" / "sub" / "a.txt") << "hello farm";
  // Lies one level above the served directory, where both ".." and the symbolic link below would
  // lead.
  std::ofstream(root / "secret.txt") << "outside";
  std::filesystem::create_symlink(root / "secret.txt", root / "site" / "link.txt");
  {
    // The inner block ends the farm before the directory is removed. Deployment and generated
    // files are off, so only the directory can supply content.
    FarmProcess farm({.edges = {"127.0.0.2"}, .deploy = false, .gen = false, .dir = (root / "site").string()});
    ASSERT_TRUE(farm.ok()) << farm.error();
    Client c(farm.ca_file());
    Response ok = c.Get(farm.URL("/sub/a.txt"), farm.port(), {.pin = "127.0.0.2"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello farm");
    EXPECT_EQ(c.Get(farm.URL(probe::kTestFilePath), farm.port(), {.pin = "127.0.0.2"}).status, 404)
        << "deployment files are off";
    // Two ways up with "..", a link that leads out, a directory in place of a file, and an empty
    // path segment.
    for (const char* bad : {"/../secret.txt", "/sub/../../secret.txt", "/link.txt", "/sub", "/sub//a.txt"}) {
      // Without path_as_is libcurl would turn "/../secret.txt" into "/secret.txt", and the farm
      // would never see the dots.
      Response r = c.Get(farm.URL(bad), farm.port(), {.pin = "127.0.0.2", .path_as_is = true});
      EXPECT_EQ(r.status, 404) << bad;
      // Looks at the body as well, so the content of the outside file would be noticed even under
      // a 404.
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << bad;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(EdgeFarm, ServesOtherNamesAndIPv6Loopback) {
  FarmProcess farm({.edges = {"127.0.0.2", "::1"}, .name = "speed.example.test"});
  // Skips only when the start error names ::1, meaning that the machine has no such address. Other
  // start errors still fail the test on the next line.
  if (!farm.ok() && farm.error().find("::1") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback: " << farm.error();
  ASSERT_TRUE(farm.ok()) << farm.error();
  EXPECT_EQ(farm.BaseURL(), "https://speed.example.test:" + std::to_string(farm.port()));
  for (std::string edge : {"127.0.0.2", "::1"}) {
    // The pin supplies the address, so the invented host name never has to be resolved, and the
    // certificate must be valid for that name.
    Response r = Fetch(farm, "/gen/3.bin", {.pin = edge});
    ASSERT_EQ(r.code, CURLE_OK) << edge << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, GenBytes(0, 3));
  }
  auto reqs = farm.ReadLog("request");
  ASSERT_EQ(reqs.size(), 2u);
  // The requests ran one after the other, so the second log line is the IPv6 one.
  EXPECT_EQ(reqs[1]["edge"], "::1");
  EXPECT_EQ(reqs[1]["sni"], "speed.example.test");
}

TEST(EdgeFarm, RejectsBadEdgeSpecsAtStart) {
  // An address outside loopback, an unknown fault, a rate that is no number, a tag with a quote
  // inside, and a range filter without a number.
  for (std::string bad : {"10.0.0.1", "127.0.0.2,fault=melt", "127.0.0.2,rate=fast", "127.0.0.2,etag=v:a\"b",
                          "127.0.0.2,fault=cut:1^x"}) {
    FarmProcess farm({.edges = {bad}});
    EXPECT_FALSE(farm.ok()) << bad;
    // The message has to come from the program itself, so a start that failed for some unrelated
    // reason does not pass as a rejected spec.
    EXPECT_NE(farm.error().find("velquist-edgefarm:"), std::string::npos) << farm.error();
  }
}

TEST(Nginx, ServesDeploymentFilesOverHttp2) {
  // nginx is an optional tool here, so its absence skips the test and does not fail it.
  if (!NginxProcess::Available()) GTEST_SKIP() << NginxProcess::kBinary << " is not installed";
  NginxProcess nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  Client c(nginx.ca_file());
  Response r = c.Get(nginx.URL(probe::kTestFilePath), nginx.port(), {.pin = "127.0.0.1", .http2 = true});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  // HTTP/2 was only offered, so this proves that the server accepted it.
  EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Sha256Hex(r.body), probe::kTestFileSHA256);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("content-encoding"), "");
  // The last of the eight segments.
  const auto& seg = probe::SegmentTable()[7];
  Response part = c.Get(nginx.URL(seg.path), nginx.port(),
                        {.pin = "127.0.0.1", .headers = {"Range: bytes=0-65535"}, .http2 = true});
  EXPECT_EQ(part.status, 206);
  // The total is the size of the segment, 4 MiB, and not that of the whole test file.
  EXPECT_EQ(part.Header("content-range"), "bytes 0-65535/4194304");
  // Both ends of 0-65535 are included, which makes 65536 bytes.
  EXPECT_EQ(part.body.size(), 65536u);
}

}  // namespace
}  // namespace velquist::edgefarm
