// Request and response bodies of the HTTPS server, the messages that carry
// them, and the three ways in which reading a request body fails (413, 408,
// 500). A body is a source of frames (data or trailers) polled by the task
// that owns it; request bodies come straight from the connection, response
// bodies from bytes, chunk chains or a queue fed by a host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/memory.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace wuk::http {

// Header fields in wire order; names compared without regard to case.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  const std::string *get(std::string_view name) const;        // first value
  const std::string *get_last(std::string_view name) const;   // last value
  std::vector<const std::string *> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  void append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of the name with one.
  void insert(std::string name, std::string value);
  void remove(std::string_view name);
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry> &entries() const noexcept { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// A failure raised inside a body source, with the failure it wraps. The two
// tags that the pipeline's layers raise are found anywhere in the chain.
struct BodyFault {
  enum class Tag : std::uint8_t { LengthLimit, Timeout, Other };
  Tag tag = Tag::Other;
  std::string message;
  std::shared_ptr<const BodyFault> cause;
  static std::shared_ptr<const BodyFault> length_limit();
  static std::shared_ptr<const BodyFault> timeout();
  static std::shared_ptr<const BodyFault> other(std::string message,
                                                std::shared_ptr<const BodyFault> cause = nullptr);
};
using FaultPtr = std::shared_ptr<const BodyFault>;

enum class BodyErrorKind : std::uint8_t { LengthLimitExceeded = 0, ReceiveTimeout = 1, Other = 2 };

struct Response;

class BodyError {
 public:
  // Sorts a fault by the first special tag in its cause chain.
  static BodyError from_fault(FaultPtr fault);
  BodyErrorKind kind() const noexcept { return kind_; }
  // "body length limit exceeded", "request body receive timed out", or the
  // underlying error's own message.
  std::string message() const;
  // The carried error of an Other kind.
  const FaultPtr &cause() const noexcept { return fault_; }
  int status() const noexcept;
  Response into_response() &&;

 private:
  BodyErrorKind kind_ = BodyErrorKind::Other;
  FaultPtr fault_;
};

struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;
  std::optional<std::uint64_t> exact() const {
    return upper && *upper == lower ? std::optional<std::uint64_t>(lower) : std::nullopt;
  }
};

// One frame: data, or trailers.
using Frame = std::variant<Bytes, HeaderMap>;
// Not ready; a frame, an error, or the end (nullopt).
using FramePoll = rt::Poll<std::optional<Result<Frame, FaultPtr>>>;

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual FramePoll poll_frame(rt::Context &cx) = 0;
  virtual bool is_end_stream() const = 0;
  virtual SizeHint size_hint() const = 0;
};

class Body {
 public:
  Body() noexcept = default;  // the empty body (no source: nothing to allocate)
  static Body empty() { return Body(); }
  explicit Body(Bytes b);
  Body(std::string s);               // taken over
  Body(std::vector<std::uint8_t> v); // taken over
  static Body copy_from(std::string_view s);
  static Body with_memory_chunks(MemoryChunks chunks);
  explicit Body(std::unique_ptr<BodySource> source) : src_(std::move(source)) {}
  Body(Body &&) noexcept = default;
  Body &operator=(Body &&) noexcept = default;

  rt::Poll<std::optional<Result<Frame, BodyError>>> poll_frame(rt::Context &cx);
  bool is_end_stream() const { return !src_ || src_->is_end_stream(); }
  SizeHint size_hint() const { return src_ ? src_->size_hint() : SizeHint{0, 0}; }
  // The source itself, for the layers that wrap it.
  std::unique_ptr<BodySource> into_source() &&;
  std::string debug() const { return "HttpBody { .. }"; }

 private:
  std::unique_ptr<BodySource> src_;
};

// The data of one body; trailers are skipped.
class BodyDataStream {
 public:
  explicit BodyDataStream(Body b) : body_(std::move(b)) {}
  rt::Poll<std::optional<Result<Bytes, BodyError>>> poll_next(rt::Context &cx);
  // Every data byte as a chain (one chunk per received buffer), or the first
  // error.
  rt::Task<Result<MemoryChunks, BodyError>> collect() &&;

 private:
  Body body_;
};

struct UpgradeSlot;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target without its query
  int version_major = 1;
  int version_minor = 1;
  HeaderMap headers;
  Body body;
  std::optional<std::string> peer;  // the peer's socket address ("a.b.c.d:port")
  // Taken by a WebSocket route: resolves to the raw connection once the
  // 101 answer is written.
  std::shared_ptr<UpgradeSlot> upgrade;
  std::string version_text() const {
    return "HTTP/" + std::to_string(version_major) + "." + std::to_string(version_minor);
  }
};

// The path of a request target: an origin-form target without its query,
// or the path of an absolute-form one ("http://host/a?b" is "/a", "/" when
// the URL has none), which a server must take as well (RFC 9112 3.2.2).
std::string request_path(std::string_view target);

// The status a request head must be refused with before any route sees it,
// 0 when it may go on: 505 for an HTTP version other than 1.x, 400 for an
// HTTP/1.1 request without a Host field or any request with more than one
// (RFC 9112 3.2).
int head_refusal(const Request &request);

struct Response {
  int status = 200;
  HeaderMap headers;
  Body body;
  static Response empty(int status) {
    Response r;
    r.status = status;
    return r;
  }
};

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(int status);
const char *reason_phrase(int status) noexcept;  // nullptr when not standard

}  // namespace wuk::http
