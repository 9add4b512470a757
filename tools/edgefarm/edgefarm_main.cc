// velquist-edgefarm: plays a CDN's edge addresses for one site on loopback.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "tools/edgefarm/certs.h"
#include "tools/edgefarm/content.h"
#include "tools/edgefarm/edgespec.h"
#include "tools/edgefarm/farm.h"

namespace {

// Goes to stdout for --help and to stderr after an unknown argument. As a raw string it needs no
// escapes, but it ends at the first closing parenthesis directly followed by a double quote, so
// the text must not contain that pair.
constexpr const char* kHelp = R"(usage: velquist-edgefarm --state-dir DIR [options]

Serves HTTPS (HTTP/1.1, ALPN "http/1.1") on loopback edge addresses that all
share one port, with a private CA. A connection whose first byte is not a
TLS handshake record gets a cleartext HTTP answer that is never the content
("cleartext answer: not the content"), then is closed. Prints one line when
ready:
  READY port=<port> ca=<path-to-ca.pem>
and runs until SIGTERM or SIGINT, then closes every connection and exits 0.

Options:
  --state-dir DIR  required; receives ca.pem, localhost.pem, localhost.key and
                   the request log (created when missing)
  --edge SPEC      an edge address to serve (repeatable; default 127.0.0.1)
  --port N         the port of every edge; 0 or absent picks a free one
  --deploy         serve the nine deployment test files
  --dir DIR        serve the regular files under DIR by their relative path;
                   paths with "..", "." or empty segments, and symbolic links
                   leading out of DIR, are not found
  --gen            serve /gen/<N>.bin: N bytes, byte i = (i*31+7) mod 251
  --name NAME      certificate host name (default localhost); the certificate
                   carries the subject alternative name DNS:NAME
  --cn-only        the certificate names NAME only as its subject's common
                   name, without any subject alternative name
  --log FILE       request log, one JSON object per line
                   (default DIR/requests.jsonl)
  --exit-on-stdin-eof
                   also stop when standard input reaches its end (test
                   fixtures hold it open, so the farm dies with them)
  -h, --help       this text

Edge SPEC: ADDR[,key=value...]
  ADDR             127.x.y.z or ::1
  rate=BYTES       per-connection body rate in bytes per second (0: unlimited)
  cap=BYTES        total body rate of this edge in bytes per second, shared
                   by all its connections, like the limit of the path to it
                   (0: unlimited); applies on top of rate
  delay=MS         wait MS milliseconds before each response's headers
  cache=VALUE      CF-Cache-Status header value, e.g. HIT or MISS; "none"
                   (the default) sends no such header
  etag=MODE        the ETag of every content answer, which is also what
                   If-Range is compared with:
      strong       the default: a strong tag derived from the content
      weak         the same tag as a weak one, W/"..."
      none         no ETag header
      v:TEXT       the strong tag "TEXT" (visible ASCII without '"' or ','),
                   so two edges can serve one object under different tags
  lastmod=MODE     none (the default): no Last-Modified; on: the object's
                   modification time as Last-Modified (deployment and /gen
                   objects: Tue, 14 Nov 2023 22:13:20 GMT; directory files:
                   their own), which a date in If-Range is compared with
  ifrange=MODE     honour (the default) or ignore: If-Range is never looked
                   at, so a range is served whatever validator it carries
  v2after=K        after K content requests to this edge (K = 0: from the
                   start), every object is served in its second version:
                   the same size, each byte XOR 0x5a, the tag "v2-TAG" for
                   the tag "TAG" of the first version (etag=weak sends it
                   weak; etag=v:TEXT keeps "TEXT" for both versions), and a
                   modification time an hour later; a content request is
                   one for an existing object, counted per edge
  fault=KIND[:ARG][@PATH][^FIRST][#COUNT]   inject a fault (repeatable)
      @PATH        only requests for exactly this path (query ignored);
                   without it, every request
      ^FIRST       only requests whose Range is one range starting at byte
                   FIRST ("bytes=FIRST-" or "bytes=FIRST-LAST"): one chunk of
                   a ranged download; requests without such a Range never
                   match
      #COUNT       only the first COUNT requests on this edge that pass the
                   filters above; without it, all of them
    Every applicable fault takes effect together. Body faults act on the
    body of a 200/206 content answer (L = its true length).
    status:CODE    answer CODE (200..599) with a short text body, keep-alive
    flip           byte L/2 of the body XOR 0x01; same length
    flipat:N       byte N of the object XOR 0x01 in every body that holds
                   it (a file changed on this edge alone); same length
    page           answer every request 200 with a short HTML page (a
                   portal or login page in the file's place)
    rate:N         pace this answer at N bytes a second (0: unpaced) instead
                   of the edge's rate
    cut:N          declare L, send N body bytes, then close the connection
                   without a TLS close_notify
    extra:N        declare L+N and send the body plus N more bytes
    overflow:N     declare L, send the body plus N more bytes, then close;
                   with nolen: no length, L+N bytes, then close
    noranges       ignore Range (and If-Range): 200 with the whole object
    shortlen:N     declare L-N (at least 0) and send only that many bytes;
                   the connection stays usable
    nolen          no Content-Length: the body ends with the connection
                   (TLS close_notify, then close)
    gzip           add "Content-Encoding: gzip"; the body is unchanged
    stall          read the request, then never answer (until stopped or the
                   client hangs up)
    stallbody:N    send headers and N body bytes, then stall as above
    trickle:N      send N body bytes at the edge's pace, then the rest one
                   byte a second (until done, stopped or the client hangs up)
    silent         a black hole: accept the TCP connection and never answer,
                   not even the TLS handshake (until stopped or the client
                   hangs up); acts on connections, so no @PATH or ^FIRST, and
                   #COUNT counts connections
  These change only a 206 answer to a satisfiable range a-b of a SIZE-byte
  object, whose Content-Range is otherwise "bytes a-b/SIZE":
    shiftrange:N   serve the range N (>= 1) bytes later: a+N..b+N, cut at the
                   object's end (a start beyond the end becomes the last
                   byte), with a Content-Range naming that range; true to
                   itself, wrong for the request
    badtotal:N     right range and bytes, Content-Range total SIZE+N (N >= 1)
    nocr           right bytes, no Content-Range
    multirange     right bytes, Content-Range "bytes a-b,a-b/SIZE": a list,
                   not one range
  These two take text (any bytes but ',', '@', '^', '#' and line breaks):
    redirect:http  answer 302 with "Location: http://HOST<target>", HOST being
                   the request's Host (with its port): the same address in
                   cleartext (the only form)
    rawlen:TEXT    send "Content-Length: TEXT" instead of the true length;
                   the body goes out as it would with the true one (several
                   rawlen faults: one Content-Length header each, in order)

Serving: GET and HEAD (others: 405); one "Range: bytes=a-b|a-|-n" gives 206
with Content-Range, an unsatisfiable one 416 with "Content-Range: bytes */SIZE",
none (or a malformed or multiple range) 200. If-Range keeps the range only
when it is exactly the edge's own ETag and that tag is strong, or a date
that is exactly the edge's Last-Modified (lastmod=on); a weak tag (even the
edge's own), any other date or value, or an edge with etag=none and no
Last-Modified, gets 200 with the whole object (ifrange=ignore: the range). Unknown paths 404. Every content answer has
Accept-Ranges: bytes, the edge's ETag and Content-Type:
application/octet-stream; nothing is compressed. The log holds one line per
connection ("event":"conn": edge, conn, peer, sni, alpn, tls, resumed (the
client resumed a TLS session); or error,
and sni when the client sent one, for a failed handshake; or "silent":true
for a connection held by silent) and per request
("event":"request": edge, conn, sni, host, method, path, target, range (""
when none), if_range and authorization (only when sent), faults, status,
bytes_sent, received (when its head was read; time is when it was
logged), next_waiting (the connection's next request had arrived before
the answer's last bytes left), and trickle_from when trickle applied) and per cleartext
connection ("event":"cleartext": edge, port, conn, peer, request: its
request line).
)";

// Returns the exit status 1, so that main can report and leave in one statement. Messages go to
// stderr, which keeps stdout for the READY line.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "velquist-edgefarm: %s\n", msg.c_str());
  return 1;
}

}  // namespace

// Works in a fixed order: read the arguments, check them, write the certificates, block the stop
// signals, prepare the content, start the farm, print READY, then wait. Whoever started the
// program can rely on ca.pem being written and the port being known once READY appears. Failures
// before that line exit with 1.
int main(int argc, char** argv) {
  using namespace velquist;
  using namespace velquist::edgefarm;

  std::string state_dir, dir, name = "localhost", log_path;
  // Kept as text until all arguments are read, and parsed afterwards.
  std::vector<std::string> edge_texts;
  int port = 0;
  bool deploy = false, gen = false, exit_on_stdin_eof = false, cn_only = false;
  // A repeated option replaces its earlier value, except --edge, which adds another address.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves `i` past it. For "--port 8443" at i
    // = 1 it reads argv[2], and the loop goes on at 3. Whatever comes next is taken, even if it
    // starts with dashes; it fails only when nothing is left.
    auto value = [&](std::string* out) -> bool {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--state-dir") {
      if (!value(&state_dir)) return Fail("--state-dir needs a value");
    } else if (a == "--edge") {
      if (!value(&v)) return Fail("--edge needs a value");
      edge_texts.push_back(v);
    } else if (a == "--port") {
      if (!value(&v)) return Fail("--port needs a value");
      auto r = std::from_chars(v.data(), v.data() + v.size(), port);
      // from_chars stops at the first character that does not fit, so the end pointer is compared
      // too: "80x" parses as 80 but is refused. "70000" parses fully and fails the range check. 0
      // is allowed and asks for a free port.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || port < 0 || port > 65535) {
        return Fail("invalid --port " + v);
      }
    } else if (a == "--deploy") {
      deploy = true;
    } else if (a == "--exit-on-stdin-eof") {
      exit_on_stdin_eof = true;
    } else if (a == "--cn-only") {
      cn_only = true;
    } else if (a == "--gen") {
      gen = true;
    } else if (a == "--dir") {
      if (!value(&dir)) return Fail("--dir needs a value");
    } else if (a == "--name") {
      if (!value(&name)) return Fail("--name needs a value");
    } else if (a == "--log") {
      if (!value(&log_path)) return Fail("--log needs a value");
    } else {
      std::fputs(kHelp, stderr);
      return Fail("unknown argument " + a);
    }
  }
  // Checked after the loop, so the options may come in any order. The default log path below is
  // built from this directory and needs it to be set.
  if (state_dir.empty()) return Fail("--state-dir is required (see --help)");
  if (edge_texts.empty()) edge_texts.push_back("127.0.0.1");
  if (log_path.empty()) log_path = state_dir + "/requests.jsonl";
  // The directory to serve must already exist, unlike the state directory, which is created
  // further down.
  if (!dir.empty() && !std::filesystem::is_directory(dir)) return Fail("--dir " + dir + " is not a directory");

  FarmConfig config;
  config.port = port;
  config.log_path = log_path;
  // Specs are parsed before anything is written, so a mistake in one leaves no state directory or
  // certificates behind. The edges keep the order of the command line.
  for (const auto& t : edge_texts) {
    EdgeSpec spec;
    if (Error err = ParseEdgeSpec(t, &spec)) return Fail(err.message());
    config.edges.push_back(std::move(spec));
  }

  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  // The error code is tested instead of the return value, because create_directories returns false
  // without an error when the directory already exists.
  if (ec) return Fail("create " + state_dir + ": " + ec.message());
  Certificates certs;
  // Each run makes a new CA and overwrites the files of the previous one in the same state
  // directory. A client that loaded the old ca.pem has to load it again after a restart.
  if (Error err = MakeCertificates(name, &certs, cn_only)) return Fail(err.message());
  if (Error err = WriteCertificates(certs, state_dir)) return Fail(err.message());
  // The farm gets the leaf certificate and its key as text. The CA certificate goes only to the
  // file, from which clients load it.
  config.cert_pem = certs.leaf_cert_pem;
  config.key_pem = certs.leaf_key_pem;

  // Stop signals are read from a signalfd below, so every thread must block them;
  // a client that hangs up mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A thread inherits the signal mask of the thread that creates it, so this has to come before
  // any thread is started. A signal that arrives during start-up stays pending and is not lost:
  // the first poll below sees it, and the program then stops in the normal way.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declared before the farm, which keeps a pointer to it. Locals are destroyed in reverse order,
  // so the store outlives the farm on every return path.
  ContentStore store(deploy, gen, dir);
  // Done before the farm starts, so the cost falls into start-up, ahead of READY, and not into a
  // request.
  store.Preload();
  Farm farm(&store);
  // On failure nothing has been printed to stdout, so a parent waiting for READY sees end of file
  // instead.
  if (Error err = farm.Start(config)) return Fail(err.message());

  // Made absolute because the reader of the READY line may have another working directory than
  // this process.
  std::string ca_path = std::filesystem::absolute(state_dir + "/ca.pem").string();
  // The port is asked from the farm and not taken from the option: with --port 0 only the farm
  // knows which one was picked.
  std::printf("READY port=%d ca=%s\n", farm.port(), ca_path.c_str());
  // stdout is fully buffered when it is a pipe. Without the flush the line would sit in the buffer
  // while the parent waits for it.
  std::fflush(stdout);

  // Wait for a stop signal or, when asked, for stdin to close (the parent
  // went away without stopping us).
  int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (sfd < 0) {
    farm.Stop();
    return Fail(std::string("signalfd: ") + std::strerror(errno));
  }
  while (true) {
    // Both entries are set up each time round, with revents at 0. When stdin is not watched, poll
    // is told of one entry only, so the second keeps its 0 and the stdin branch below is not
    // taken.
    pollfd p[2] = {{sfd, POLLIN, 0}, {0, POLLIN, 0}};
    int n = ::poll(p, exit_on_stdin_eof ? 2 : 1, -1);
    // An interrupted poll is no reason to stop; the wait has no time limit and simply starts
    // again.
    if (n < 0 && errno == EINTR) continue;
    // The arrival of a signal is enough, so it is not read from the descriptor: SIGTERM and SIGINT
    // are treated alike. Any other poll failure ends the wait as well, so the loop cannot spin on
    // it.
    if (n < 0 || p[0].revents != 0) break;
    // Reached for data as well as for a hang-up. Data is read and thrown away, because unread
    // bytes would make every later poll return at once and would hide the end of file behind them.
    if (p[1].revents != 0) {
      char buf[256];
      ssize_t r = ::read(0, buf, sizeof buf);
      // A read of 5 bytes goes round again; 0, the end of file, leaves the loop, as does an error
      // other than an interrupted call.
      if (r <= 0 && !(r < 0 && errno == EINTR)) break;
    }
  }
  ::close(sfd);
  // A stop signal, the end of stdin and a failed poll all arrive here, and all of them exit with 0
  // after the farm has been stopped.
  farm.Stop();
  return 0;
}
