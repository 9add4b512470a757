// Reading TLS in bulk. By itself OpenSSL takes a record in two reads of the
// socket (its header, then its body), and libcurl asks for one record at a
// time: on a fast edge that is two system calls per 16 KiB. With read-ahead
// one read takes in all the socket holds, up to kTlsReadBuffer; the records
// it holds beyond the first are then invisible to libcurl, which only looks
// at the socket, so the transfer loop asks tlsBuffered before it waits and
// has libcurl read again instead (tls_reads_posix.cc for OpenSSL; Schannel
// keeps its own way, tls_reads_windows.cc).
#ifndef VELQUIST_PROBE_TLS_READS_H_
#define VELQUIST_PROBE_TLS_READS_H_

#include <curl/curl.h>

namespace velquist::probe {

// The most one read of a TLS connection's socket takes in.
constexpr int kTlsReadBuffer = 64 * 1024;

// Whether the running libcurl reads a connection again when told to
// (curl_easy_pause off after on) without first asking the socket: the
// versions this was proven on. Where it does not, read-ahead stays off, as
// records it held would wait for the next byte from the server, or forever.
bool tlsReadAheadUsable();

// From libcurl's SSL_CTX callback, before a new connection's handshake:
// turns read-ahead on for it. OpenSSL only; the callback never runs elsewhere.
void tlsReadAhead(void* ssl_ctx);

// Whether the TLS connection of `easy`'s transfer holds data that arrived
// and that libcurl has not taken yet. False without a connection, and where
// read-ahead is never on.
bool tlsBuffered(CURL* easy);

}  // namespace velquist::probe

#endif  // VELQUIST_PROBE_TLS_READS_H_
