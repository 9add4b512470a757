// HTTP/2 framing for the bulk reader, on nghttp2: a stream per exchange,
// each stream's DATA handed to its exchange straight from the received
// buffer.
#include <nghttp2/nghttp2.h>

#include <cctype>
#include <map>
#include <string>

#include "internal/base/format.h"
#include "internal/probe/bulk_internal.h"
#include "internal/probe/client_rules.h"

namespace velquist::probe {

namespace {

// Flow-control windows: large enough that the server never waits for a
// WINDOW_UPDATE on a fast link. Nothing is buffered against them here: the
// body goes to the sink as it is decrypted.
constexpr int32_t kStreamWindow = 8 << 20;
// 32 MiB for the connection against 8 MiB per stream: four streams can each have a full window of
// unread data before the connection's window becomes the limit.
constexpr int32_t kConnectionWindow = 32 << 20;

// Submit only queues a request inside nghttp2; Send turns what is queued into bytes, and Receive
// feeds in the server's bytes, running the callbacks below before it returns. The callbacks find
// the exchange by stream id and pass head, body and end on to it. A receive callback returns 0
// even when its exchange fails, because an error return would end the whole session and with it
// the other streams.
class nghttp2Session final : public h2Session {
 public:
  nghttp2Session() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &OnSend);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // What the server may announce it will push is refused in our settings.
    nghttp2_option_set_max_reserved_remote_streams(opt, 0);
    // `this` comes back as `p` in the callbacks, so the object must stay at one address while the
    // session lives. nghttp2 copies the callbacks and options, which is why both are freed right
    // after.
    ok_ = nghttp2_session_client_new2(&s_, cb, this, opt) == 0;
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (!ok_) return;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxResponseHead)}};
    // The initial-window setting covers streams only. The connection's own window, stream 0, has
    // to be raised by a separate call, or it would stay at the protocol's 65535 bytes and hold
    // back all streams together.
    ok_ = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]) == 0 &&
          nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }
  ~nghttp2Session() override {
    if (s_) nghttp2_session_del(s_);
  }

  Error Submit(const std::string& authority, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers, bulkExchange* ex) override {
    if (!Open()) return Error::New("HTTP/2 session cannot take a request");
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    for (const auto& [k, v] : headers) {
      // HTTP/2 field names are lowercase, and the comparisons below count on it: "Connection" is
      // caught as "connection".
      std::string name = lower(k);
      // Connection-specific fields have no place in HTTP/2 (Get has refused
      // empty names and line breaks already).
      if (name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade") {
        // Returned before anything reaches nghttp2, so the session and its other streams are
        // unaffected.
        return ErrBulkUnsupported();
      }
      fields.emplace_back(std::move(name), v);
    }
    // The entries point into the strings of `fields`, so that vector must be complete first:
    // growing it later could move them. With no NO_COPY flag nghttp2 copies names and values, and
    // both vectors may go at return.
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // Without a data provider the HEADERS frame also ends our side of the stream. The frame is not
    // written until the next Send.
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) return Errorf("HTTP/2 request not submitted: %s", nghttp2_strerror(id));
    streams_[id] = stream{ex};
    return Error();
  }

  Error Receive(const char* data, size_t n) override {
    // No callback pauses the session, so a result that is not negative means all `n` bytes were
    // consumed. Replies such as window updates and acknowledgements are merely queued by this call
    // and need a Send afterwards.
    ssize_t r = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(data), n);
    if (r < 0) {
      broken_ = true;
      return Errorf("HTTP/2 framing error: %s", nghttp2_strerror(static_cast<int>(r)));
    }
    return Error();
  }

  Error Send(std::string* out) override {
    out_ = out;
    int r = nghttp2_session_send(s_);
    out_ = nullptr;
    if (r != 0) {
      broken_ = true;
      return Errorf("HTTP/2 framing error: %s", nghttp2_strerror(r));
    }
    return Error();
  }

  void Drop(bulkExchange* ex) override {
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.ex != ex) continue;
      // The reset is queued for the next Send. With the entry erased, later callbacks for this id
      // find nothing and do not touch `ex`, which the caller may then destroy.
      Reset(it->first, it->second);
      streams_.erase(it);
      return;
    }
  }

  bool Open() const override {
    // `ok_` comes first because `s_` is null when the session could not be created. nghttp2's own
    // check also refuses when the stream ids have run out.
    return ok_ && !broken_ && !goaway_ && nghttp2_session_check_request_allowed(s_) != 0;
  }

 private:
  struct stream {
    // Not owned: the exchange must outlive this entry, or be taken out by Drop first.
    bulkExchange* ex = nullptr;
    bulkResponse head;  // the head being received
    // A reset stream keeps its entry until OnClose, and this flag silences the callbacks in
    // between.
    bool reset = false;
  };

  // The stream of `id` while its exchange listens; null otherwise.
  stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  // Ends the stream early (the exchange holds why); what still arrives for
  // it is dropped by nghttp2.
  void Reset(int32_t id, stream& st) {
    if (st.reset) return;
    st.reset = true;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t n, int, void* p) {
    auto* self = static_cast<nghttp2Session*>(p);
    if (!self->out_) return NGHTTP2_ERR_WOULDBLOCK;
    self->out_->append(reinterpret_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto* self = static_cast<nghttp2Session*>(p);
    // A PUSH_PROMISE carries the id of the request it belongs to, so without the type check its
    // fields would be taken for that request's answer.
    stream* st = f->hd.type == NGHTTP2_HEADERS ? self->Find(f->hd.stream_id) : nullptr;
    if (!st || st->reset) return 0;
    st->ex->Answering();
    // A block after the final head holds trailers, which are not kept.
    if (!st->ex->headDone) {
      // Starting afresh keeps the fields of an interim head, such as the Link of a 103, out of the
      // final one.
      st->head = bulkResponse{};
      st->head.Protocol = "HTTP/2.0";
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t name_len,
                      const uint8_t* value, size_t value_len, uint8_t, void* p) {
    auto* self = static_cast<nghttp2Session*>(p);
    stream* st = f->hd.type == NGHTTP2_HEADERS ? self->Find(f->hd.stream_id) : nullptr;
    if (!st || st->reset || st->ex->headDone || st->ex->finished) return 0;
    bulkExchange& ex = *st->ex;
    // ":status" with "200" counts 7 + 3 + 4 = 14 bytes.
    ex.headBytes += name_len + value_len + 4;
    if (ex.headBytes > kMaxResponseHead) {
      ex.Fail(errHeadTooLarge());
      self->Reset(f->hd.stream_id, *st);
      return 0;
    }
    std::string_view k(reinterpret_cast<const char*>(name), name_len);
    std::string_view v(reinterpret_cast<const char*>(value), value_len);
    if (k == ":status") {
      int code = 0;
      for (char c : v) code = c >= '0' && c <= '9' && code < 1000 ? code * 10 + (c - '0') : 1000;
      // "204" builds up as 2, 20, 204. A value of another length gives 0, as does a missing
      // :status, and OnFrame fails the exchange for it.
      st->head.StatusCode = v.size() == 3 ? code : 0;
      return 0;
    }
    if (!k.empty() && k.front() == ':') return 0;
    st->head.Headers[CanonicalHeaderKey(k)].emplace_back(v);
    return 0;
  }

  // For HEADERS this runs once the whole block has been through OnHeader, so the head is complete
  // here. The end of a body is not handled here but in OnClose.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto* self = static_cast<nghttp2Session*>(p);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      // Streams the server says it never processed may go again elsewhere.
      for (auto it = self->streams_.begin(); it != self->streams_.end();) {
        bulkExchange& ex = *it->second.ex;
        // With streams 3, 5 and 7 in flight and a last id of 5, stream 7 fails here while 3 and 5
        // run on to their end.
        if (it->first > f->goaway.last_stream_id && !ex.finished) {
          ex.retry = !ex.responded;
          ex.Fail(Error::New("HTTP/2 server went away before answering"));
          // nghttp2 closes these streams itself after this callback; with the entry gone, OnClose
          // cannot settle the exchange a second time.
          it = self->streams_.erase(it);
        } else {
          ++it;
        }
      }
      return 0;
    }
    stream* st = f->hd.type == NGHTTP2_HEADERS ? self->Find(f->hd.stream_id) : nullptr;
    if (!st || st->reset) return 0;
    bulkExchange& ex = *st->ex;
    if (ex.finished || ex.headDone) return 0;
    if (st->head.StatusCode < 100) {
      ex.Fail(Error::New("HTTP/2 response without a valid :status"));
      self->Reset(f->hd.stream_id, *st);
      return 0;
    }
    if (st->head.StatusCode < 200) return 0;  // an interim head
    // A length in doubt fails the answer, as the general client fails it.
    if (auto it = st->head.Headers.find("Content-Length"); it != st->head.Headers.end()) {
      if (Error e = checkContentLength(it->second)) {
        ex.responded = true;
        ex.Fail(e);
        self->Reset(f->hd.stream_id, *st);
        return 0;
      }
      st->head.ContentLength = parseContentLength(it->second.front());
    }
    if (!ex.Head(std::move(st->head))) {
      self->Reset(f->hd.stream_id, *st);
      return 0;
    }
    // An answer without a body has its end on the head, and no DATA will follow.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) ex.End();
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t n, void* p) {
    (void)flags;
    auto* self = static_cast<nghttp2Session*>(p);
    stream* st = self->Find(id);
    if (!st || st->reset) return 0;
    bulkExchange& ex = *st->ex;
    if (ex.finished || !ex.headDone) return 0;
    // `data` is valid only during this call and may be just part of a DATA frame. False from Body
    // means the exchange wants no more, so the stream is cancelled and the connection kept for the
    // others.
    if (!ex.Body(reinterpret_cast<const char*>(data), n)) self->Reset(id, *st);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* p) {
    auto* self = static_cast<nghttp2Session*>(p);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    bulkExchange& ex = *it->second.ex;
    // An exchange that has finished, or whose stream we reset, already has its outcome; the close
    // must not replace it.
    if (!ex.finished && !it->second.reset) {
      // Checked before the close code, so a short body is reported as such whatever the code: 1000
      // bytes declared and 600 received gives 400 remaining.
      if (ex.headDone && ex.resp.ContentLength >= 0 && ex.got < ex.resp.ContentLength) {
        ex.Fail(Errorf("%w: HTTP/2 stream %d closed with %d bytes remaining to read", ErrUnexpectedEOF(), id,
                       ex.resp.ContentLength - ex.got));
      } else if (code != NGHTTP2_NO_ERROR) {
        // A stream the server refused before processing may go again.
        ex.retry = code == NGHTTP2_REFUSED_STREAM && !ex.headDone;
        ex.Fail(Errorf("HTTP/2 stream %d was not closed cleanly: %s (err %d)", id, nghttp2_http2_strerror(code),
                       static_cast<int64_t>(code)));
      } else if (!ex.headDone) {
        ex.Fail(Errorf("HTTP/2 stream %d closed before its response", id));
      } else {
        ex.End();
      }
    }
    self->streams_.erase(it);
    return 0;
  }

  nghttp2_session* s_ = nullptr;
  bool ok_ = false;
  // Set by a framing error in either direction and not cleared again: the session takes no further
  // request.
  bool broken_ = false;
  // Bars new requests, while streams the server still answers go on.
  bool goaway_ = false;
  // The caller's buffer, set only while Send runs.
  std::string* out_ = nullptr;
  // A map, because adding a stream leaves the addresses of the others unchanged: a check or sink
  // run from a callback may start a request while that callback still holds its own entry.
  std::map<int32_t, stream> streams_;  // the exchanges listening, by stream
};

}  // namespace

// The result is not null even when nghttp2 could not set up the session; Open then returns false
// and Submit an error.
std::unique_ptr<h2Session> newH2Session() { return std::make_unique<nghttp2Session>(); }

}  // namespace velquist::probe
