// Drives the HTTPS server's connection logic (the loop around the request
// reader: "100 Continue", bodies read in part or not at all, the close
// after an answer that leaves body bytes unread, and the hand-over after a
// 101 answer) over a scripted client instead of TLS, with routes that read
// as much of each body as the input says and answer in several framings.
//
// Input: a reads byte (seeding the client's read lengths, from a table of
// small and large reads), a routes byte (seeding what each route does), then
// the client's bytes. Invariants: the requests the routes see are, in
// order, the requests a reader given the whole input (each body read to its
// end) finds, possibly fewer; what the server writes is a sequence of
// complete, well-framed answers, one per route call (and one more for a
// refused head), where "100 Continue" never ends the output nor comes twice
// for one request; after a 101 answer whose upgrade a route took, nothing
// more is written and the new protocol's bytes (those read past the
// request, then those still unread) are exactly the client's bytes after
// the request's head and body; an upgrade whose body had not all come is
// not handed over.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_http_connection_fuzzer, seeds in framework/transport/fuzz/http_connection_corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/connection.h"
#include "http/request/request_reader.h"
#include "wuk/runtime/runtime.h"

using namespace wuk;
using namespace wuk::http;
namespace hd = wuk::http::detail;

namespace {

constexpr std::size_t kReads[16] = {1, 1, 2, 3, 5, 8, 13, 64, 255, 700, 1024, 4096, 9000, 16384, 40000, 70000};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

using IoResult = Result<std::size_t, std::error_code>;

// The client's side: its bytes in reads of the lengths the input chooses,
// then the end of the stream; what the server writes is kept. It never
// makes the server wait.
struct ScriptedClient {
  std::string_view in;
  std::size_t pos = 0;
  std::uint32_t seed = 0;
  std::string *out = nullptr;
  bool *shut = nullptr;

  rt::Poll<IoResult> poll_read(rt::Context &, std::span<std::uint8_t> buf) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min({kReads[(seed >> 16) & 15], in.size() - pos, buf.size()});
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    return IoResult(n);
  }
  rt::Poll<IoResult> poll_write(rt::Context &, std::span<const std::uint8_t> data) {
    // Short writes: at most 11 bytes at a time.
    const std::size_t n = std::min<std::size_t>(data.size(), 11);
    out->append(reinterpret_cast<const char *>(data.data()), n);
    return IoResult(n);
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) { return Result<Ok, std::error_code>(ok); }
  rt::Task<IoResult> read(std::span<std::uint8_t> buf) {
    rt::Waker waker;
    rt::Context cx(waker);
    co_return poll_read(cx, buf).take();
  }
  rt::Task<Result<Ok, std::error_code>> write_all(std::span<const std::uint8_t> data) {
    out->append(reinterpret_cast<const char *>(data.data()), data.size());
    co_return ok;
  }
  rt::Task<Result<Ok, std::error_code>> shutdown() {
    *shut = true;
    co_return ok;
  }
};

struct Call {
  std::string method, target;
};

struct State {
  std::uint32_t seed;
  std::vector<Call> calls;
  bool upgrade_asked = false, upgrade_taken = false;
  bool handed_off = false;
  std::string upgrade_rest;  // the new protocol's bytes, at the hand-over

  unsigned next() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  }
};

// A response body of unknown length, in pieces (chunked on HTTP/1.1, ended
// by the close on HTTP/1.0).
class Pieces final : public BodySource {
 public:
  explicit Pieces(int n) : left_(n) {}
  FramePoll poll_frame(rt::Context &) override {
    if (left_ == 0) return std::optional<Result<Frame, FaultPtr>>();
    --left_;
    return std::optional<Result<Frame, FaultPtr>>(Result<Frame, FaultPtr>(Frame(Bytes::copy_from("piece\r\n", 7))));
  }
  bool is_end_stream() const override { return left_ == 0; }
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  int left_;
};

// A route: reads none, the first piece or all of the body, then answers.
rt::Task<Response> answer(State *st, Request req) {
  st->calls.push_back({req.method, req.target});
  const unsigned d = st->next();
  if (const unsigned mode = d % 3; mode != 0) {
    for (;;) {
      auto next = rt::poll_fn([&req](rt::Context &cx) { return req.body.poll_frame(cx); });
      auto f = co_await std::move(next);
      if (!f || f->is_err() || mode == 1) break;
    }
  }
  if (st->upgrade_asked && (d >> 2) % 2 == 0) {
    st->upgrade_taken = true;
    co_return Response::empty(101);
  }
  switch ((d >> 3) % 5) {
    case 0: {
      Response r = Response::empty(200);
      r.body = Body::copy_from(std::string((d >> 6) % 40, 'x'));
      co_return r;
    }
    case 1: co_return Response::empty(204);
    case 2: {
      Response r = Response::empty(200);
      r.body = Body(std::make_unique<Pieces>((d >> 6) % 4));
      co_return r;
    }
    case 3: co_return Response::empty(101);  // an upgrade no route took
    default: {
      Response r = Response::empty(413);
      r.headers.insert("content-length", "5");  // the server's framing wins
      co_return r;
    }
  }
}

struct FuzzUpgrade {
  State *st;
  void attach(Request &) { st->upgrade_asked = true; }
  bool taken() const { return st->upgrade_taken; }
  void hand_off(ScriptedClient &&io, std::vector<std::uint8_t> buffered) {
    st->handed_off = true;
    st->upgrade_rest.assign(buffered.begin(), buffered.end());
    st->upgrade_rest.append(io.in.substr(io.pos));
  }
};

// What a reader given the whole input finds: each request's method and
// target (bodies read to their end), and, after an upgrade, the new
// protocol's bytes.
struct Reference {
  std::vector<Call> calls;
  std::optional<std::string> upgrade_rest;
};

Reference reference(std::string_view in) {
  Reference ref;
  hd::RequestReader r(hd::RequestReader::Limits{kMaxHeadBytes, kMaxHeaderFields, kMaxTargetBytes});
  std::size_t pos = 0;
  auto feed = [&] {
    if (pos >= in.size()) return false;
    auto room = r.read_room();
    const std::size_t n = std::min(room.size(), in.size() - pos);
    std::memcpy(room.data(), in.data() + pos, n);
    r.commit(n);
    pos += n;
    return true;
  };
  for (;;) {
    r.begin_next();
    hd::RequestReader::HeadStep step;
    while ((step = r.next_head()) == hd::RequestReader::HeadStep::NeedBytes)
      if (!feed()) return ref;
    if (step == hd::RequestReader::HeadStep::Error) return ref;
    ref.calls.push_back({r.take_method(), r.take_target()});
    (void)r.take_headers();
    for (bool done = false; !done;) {
      Bytes piece;
      switch (r.next_body(piece)) {
        case hd::RequestReader::BodyStep::Piece: break;
        case hd::RequestReader::BodyStep::End: done = true; break;
        case hd::RequestReader::BodyStep::Error: return ref;
        case hd::RequestReader::BodyStep::NeedBytes:
          if (!feed()) return ref;
          break;
      }
    }
    if (r.is_upgrade()) {
      auto buffered = r.take_buffered();
      ref.upgrade_rest = std::string(buffered.begin(), buffered.end());
      ref.upgrade_rest->append(in.substr(pos));
      return ref;
    }
    if (!r.keep_alive()) return ref;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Checks the server's output: complete, well-framed answers. Returns the
// number of final answers and whether the last one was a 101.
std::pair<std::size_t, bool> check_output(const std::string &out, const std::vector<Call> &calls) {
  std::size_t pos = 0, finals = 0, continues_since_final = 0;
  bool last_101 = false, last_interim = false;
  while (pos < out.size()) {
    const std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) fail("an answer head cut short");
    const std::string_view head(out.data() + pos, end + 2 - pos);
    if (!(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ")) || head.size() < 13 ||
        head.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos || head[12] != ' ')
      fail("a malformed status line");
    const int status = std::stoi(std::string(head.substr(9, 3)));
    std::optional<std::size_t> length;
    bool chunked = false;
    for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
      const std::size_t eol = head.find("\r\n", line);
      const std::string_view field = head.substr(line, eol - line);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) fail("a header line without a colon");
      const std::string name = lower(field.substr(0, colon));
      const std::string_view value = field.substr(colon + 2);
      if (name == "content-length") {
        if (length) fail("two Content-Length fields");
        length = std::stoull(std::string(value));
      }
      if (name == "transfer-encoding") chunked = value == "chunked";
      line = eol + 2;
    }
    if (length && chunked) fail("Content-Length with chunked");
    pos = end + 4;
    if (status == 100) {
      if (++continues_since_final > 1) fail("two 100 Continue for one request");
      last_interim = true;
      continue;
    }
    last_interim = false;
    continues_since_final = 0;
    const bool head_request = finals < calls.size() && calls[finals].method == "HEAD";
    ++finals;
    last_101 = status == 101;
    if (status < 200 || status == 204 || status == 304 || head_request) {
      if (length || chunked) {
        if (!head_request) fail("framing on an answer without a body");
      }
      continue;
    }
    if (length) {
      if (out.size() - pos < *length) fail("an answer body cut short");
      pos += *length;
    } else if (chunked) {
      for (;;) {
        const std::size_t eol = out.find("\r\n", pos);
        if (eol == std::string::npos) fail("a chunk size line cut short");
        const std::size_t n = std::stoul(out.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (out.size() - pos < n + 2 || out.compare(pos + n, 2, "\r\n") != 0) fail("a chunk cut short");
        pos += n + 2;
        if (n == 0) break;
      }
    } else {
      pos = out.size();  // ended by the close
    }
  }
  if (last_interim) fail("100 Continue ends the output");
  return {finals, last_101};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char *>(data) + 2, size - 2);
  static rt::Event never_shut;  // the server never shuts down here
  std::string out;
  bool shut = false;
  State st{data[1] * 2654435761u + 7};
  ScriptedClient client{in, 0, data[0] * 2654435761u + 1, &out, &shut};

  auto serving = hd::serve_connection(
      hd::ConnectionEnv{std::nullopt, &never_shut},
      std::make_unique<hd::Connection<ScriptedClient>>(std::move(client)), log::Span(),
      [&st](Request req) { return answer(&st, std::move(req)); },
      [&st] {
        st.upgrade_asked = false;
        st.upgrade_taken = false;
        return FuzzUpgrade{&st};
      });
  rt::runtime().block_on(std::move(serving));

  const Reference ref = reference(in);
  if (st.calls.size() > ref.calls.size()) fail("the routes saw more requests than the client sent");
  for (std::size_t i = 0; i < st.calls.size(); ++i)
    if (st.calls[i].method != ref.calls[i].method || st.calls[i].target != ref.calls[i].target)
      fail("the routes saw another request than the client sent");

  const auto [finals, last_101] = check_output(out, st.calls);
  if (finals != st.calls.size() && finals != st.calls.size() + 1) fail("not one answer per request");
  if (st.handed_off) {
    if (!last_101 || finals != st.calls.size()) fail("an upgrade handed over without its 101 answer last");
    if (shut) fail("an upgraded stream was shut down");
    if (!ref.upgrade_rest || st.calls.size() != ref.calls.size()) fail("an upgrade the client did not ask for");
    if (st.upgrade_rest != *ref.upgrade_rest) fail("the new protocol's bytes are not the client's bytes after the head");
  }
  return 0;
}
