/*
 * Implements the HTTP message pieces: case-insensitive headers, streamed bodies with their errors,
 * status texts and checks on the request head. A body wraps a source that is polled for frames;
 * Body turns the source's faults into typed errors, BodyDataStream drops the trailers, and collect
 * gathers the remaining data into chunks. A frame poll has three outcomes: pending, an item (frame
 * or error), or an empty optional for the end of the stream.
 */
#include "http/body.h"

#include <algorithm>

#include "wuk/runtime/combinators.h"

namespace wuk::http {

// Folds only ASCII A to Z, independent of locale; bytes of 0x80 and above must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Returns the first match in insertion order. The pointer leads into the map's own entry, so it
// must not be used after the map is changed; the same holds for get_last and get_all.
const std::string *HeaderMap::get(std::string_view name) const {
  for (const auto &e : entries_)
    if (iequals(e.first, name)) return &e.second;
  return nullptr;
}

const std::string *HeaderMap::get_last(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (iequals(it->first, name)) return &it->second;
  return nullptr;
}

std::vector<const std::string *> HeaderMap::get_all(std::string_view name) const {
  std::vector<const std::string *> out;
  for (const auto &e : entries_)
    if (iequals(e.first, name)) out.push_back(&e.second);
  return out;
}

// Replaces every entry of that name, whatever its case, and puts the new one at the end. The
// removal has to come first, both to spare the new entry and because name is moved from
// afterwards.
void HeaderMap::insert(std::string name, std::string value) {
  remove(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry &e) { return iequals(e.first, name); });
}

FaultPtr BodyFault::length_limit() {
  return std::make_shared<BodyFault>(BodyFault{Tag::LengthLimit, "length limit exceeded", nullptr});
}
FaultPtr BodyFault::timeout() {
  return std::make_shared<BodyFault>(BodyFault{Tag::Timeout, "body receive timed out", nullptr});
}
FaultPtr BodyFault::other(std::string message, FaultPtr cause) {
  return std::make_shared<BodyFault>(BodyFault{Tag::Other, std::move(message), std::move(cause)});
}

// Walks the cause chain from the outside in, and the first length-limit or timeout fault decides
// the kind. A timeout wrapped in an Other fault therefore still gives ReceiveTimeout and status
// 408. Those two kinds drop the fault; Other keeps it for message(). A null fault becomes Other
// with an empty message.
BodyError BodyError::from_fault(FaultPtr fault) {
  BodyError e;
  for (const BodyFault *x = fault.get(); x; x = x->cause.get()) {
    if (x->tag == BodyFault::Tag::LengthLimit) {
      e.kind_ = BodyErrorKind::LengthLimitExceeded;
      return e;
    }
    if (x->tag == BodyFault::Tag::Timeout) {
      e.kind_ = BodyErrorKind::ReceiveTimeout;
      return e;
    }
  }
  e.kind_ = BodyErrorKind::Other;
  e.fault_ = std::move(fault);
  return e;
}

std::string BodyError::message() const {
  switch (kind_) {
    case BodyErrorKind::LengthLimitExceeded: return "body length limit exceeded";
    case BodyErrorKind::ReceiveTimeout: return "request body receive timed out";
    case BodyErrorKind::Other: break;
  }
  return fault_ ? fault_->message : std::string();
}

int BodyError::status() const noexcept {
  // Indexed by the numeric value of the kind, so the order here has to follow the order of
  // BodyErrorKind.
  static constexpr int kStatus[] = {413, 408, 500};
  return kStatus[static_cast<int>(kind_)];
}

// Only the status goes into the response; the error's message is not passed on.
Response BodyError::into_response() && { return Response::empty(status()); }

namespace {

class EmptySource final : public BodySource {
 public:
  FramePoll poll_frame(rt::Context &) override { return std::optional<Result<Frame, FaultPtr>>(); }
  bool is_end_stream() const override { return true; }
  SizeHint size_hint() const override { return {0, 0}; }
};

// Yields its bytes as one single frame and then ends. Empty bytes still produce one frame of
// length zero.
class FullSource final : public BodySource {
 public:
  // Reading the size back from b_ relies on b_ being declared before len_, since members are
  // initialised in declaration order.
  explicit FullSource(Bytes b) : b_(std::move(b)), len_(b_->size()) {}
  FramePoll poll_frame(rt::Context &) override {
    if (!b_) return std::optional<Result<Frame, FaultPtr>>();
    Frame f(std::move(*b_));
    // Moving the value out leaves the optional engaged, so without this reset the next poll would
    // deliver a second frame instead of the end.
    b_.reset();
    return std::optional<Result<Frame, FaultPtr>>(Result<Frame, FaultPtr>(std::move(f)));
  }
  bool is_end_stream() const override { return !b_; }
  SizeHint size_hint() const override { return b_ ? SizeHint{len_, len_} : SizeHint{0, 0}; }

 private:
  std::optional<Bytes> b_;
  std::uint64_t len_;
};

// Hands out one chunk per poll, in list order, and is never pending.
class ChunksSource final : public BodySource {
 public:
  explicit ChunksSource(MemoryChunks c) : chunks_(c.chunks().begin(), c.chunks().end()) {}
  FramePoll poll_frame(rt::Context &) override {
    if (next_ >= chunks_.size()) return std::optional<Result<Frame, FaultPtr>>();
    Frame f(std::move(chunks_[next_++]));
    return std::optional<Result<Frame, FaultPtr>>(Result<Frame, FaultPtr>(std::move(f)));
  }
  bool is_end_stream() const override { return next_ >= chunks_.size(); }
  // Reports no upper bound, so a consumer cannot learn the total length from the hint.
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

// A body without a source yields an empty one, so the caller gets a non-null pointer in that case
// too. Afterwards this body holds no source and polls as ended.
std::unique_ptr<BodySource> Body::into_source() && {
  if (!src_) return std::make_unique<EmptySource>();
  return std::move(src_);
}
Body::Body(Bytes b) : src_(std::make_unique<FullSource>(std::move(b))) {}
Body::Body(std::string s)
    : src_(std::make_unique<FullSource>(Bytes::from_vector(std::vector<std::uint8_t>(s.begin(), s.end())))) {}
Body::Body(std::vector<std::uint8_t> v) : src_(std::make_unique<FullSource>(Bytes::from_vector(std::move(v)))) {}
Body Body::copy_from(std::string_view s) { return Body(Bytes::copy_from(s)); }
Body Body::with_memory_chunks(MemoryChunks chunks) { return Body(std::make_unique<ChunksSource>(std::move(chunks))); }

// Passes pending and end of stream through unchanged; only a fault is converted, which is where
// the walk along its causes happens.
rt::Poll<std::optional<Result<Frame, BodyError>>> Body::poll_frame(rt::Context &cx) {
  using Out = std::optional<Result<Frame, BodyError>>;
  if (!src_) return Out();
  auto p = src_->poll_frame(cx);
  if (p.is_pending()) return rt::pending;
  auto v = p.take();
  // Built in place, once: moving a finished Result<Frame, BodyError> through
  // two more wrappers is where GCC 12 loses which alternative it holds and
  // warns that the other one may be read uninitialised.
  Out out;
  if (v) {
    if (v->is_err())
      out.emplace(err(BodyError::from_fault(std::move(*v).error())));
    else
      out.emplace(std::move(*v).value());
  }
  return out;
}

// Loops past frames that are not data, because returning an empty optional for trailers would look
// like the end of the stream and hide whatever follows.
rt::Poll<std::optional<Result<Bytes, BodyError>>> BodyDataStream::poll_next(rt::Context &cx) {
  using Out = std::optional<Result<Bytes, BodyError>>;
  for (;;) {
    auto p = body_.poll_frame(cx);
    if (p.is_pending()) return rt::pending;
    auto v = p.take();
    if (!v) return Out();
    if (v->is_err()) return Out(Result<Bytes, BodyError>(err(std::move(*v).error())));
    Frame f = std::move(*v).value();
    if (auto *b = std::get_if<Bytes>(&f)) return Out(Result<Bytes, BodyError>(std::move(*b)));
    // Trailers are not data.
  }
}

namespace {
// Takes the stream by value so that it lives in the coroutine frame. A member coroutine would hold
// only a pointer to its object, which may be gone by the time the task resumes.
rt::Task<Result<MemoryChunks, BodyError>> collect_impl(BodyDataStream s) {
  std::vector<Bytes> parts;
  for (;;) {
    auto next = rt::poll_fn([&s](rt::Context &cx) { return s.poll_next(cx); });
    auto item = co_await std::move(next);
    if (!item) break;
    // The first error ends the collection, and the parts gathered so far are discarded.
    if (item->is_err()) co_return err(std::move(*item).error());
    parts.push_back(std::move(*item).value());
  }
  co_return MemoryChunks(std::move(parts));
}
}  // namespace

rt::Task<Result<MemoryChunks, BodyError>> BodyDataStream::collect() && { return collect_impl(std::move(*this)); }

// Returns a string with static lifetime, or null for a code not listed, so callers need a
// fallback.
const char *reason_phrase(int s) noexcept {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// An unlisted code keeps its number: 299 gives "299 <unknown status code>".
std::string status_text(int s) {
  const char *r = reason_phrase(s);
  return std::to_string(s) + " " + (r ? r : "<unknown status code>");
}

std::string request_path(std::string_view target) {
  std::string_view rest = target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (rest.size() >= scheme.size() && iequals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const auto path = rest.find_first_of("/?#");
      rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
      if (rest.empty() || rest.front() != '/') return "/";
      break;
    }
  return std::string(rest.substr(0, rest.find('?')));
}

// Returns the status to refuse the request with, or 0 to let it pass. The version is checked
// first, so a request with major version 2 gets 505 whatever its Host headers are.
int head_refusal(const Request &request) {
  if (request.version_major != 1) return 505;
  const std::size_t hosts = request.headers.get_all("host").size();
  // More than one Host header is refused for any minor version, but a missing one only from 1.1
  // on, since HTTP/1.0 does not require it.
  if (hosts > 1 || (hosts == 0 && request.version_minor >= 1)) return 400;
  return 0;
}

}  // namespace wuk::http
