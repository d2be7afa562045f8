/*
 * Turns bytes read from a connection into HTTP/1 requests by driving llhttp over one growing
 * buffer. The caller fills the space from read_room, asks next_head for a head, then next_body for
 * pieces until the end, and calls begin_next before the following request. The callbacks pause the
 * parser after a head that has a body and after each complete message, so bytes of a later request
 * stay unparsed in the buffer. Refusals and syntax errors both end in parse_error_, with a status
 * beside it.
 */
#include "http/request/request_reader.h"

#include <cstring>

namespace wuk::http::detail {

RequestReader::RequestReader(Limits limits) : limits_(limits) {
  llhttp_settings_init(&settings_);
  settings_.on_message_begin = &on_message_begin;
  settings_.on_method = &on_method;
  settings_.on_url = &on_url;
  settings_.on_header_field = &on_header_field;
  settings_.on_header_value = &on_header_value;
  settings_.on_header_value_complete = &on_header_value_complete;
  settings_.on_headers_complete = &on_headers_complete;
  settings_.on_body = &on_body;
  settings_.on_message_complete = &on_message_complete;
  llhttp_init(&parser_, HTTP_REQUEST, &settings_);
  // The callbacks find the reader through this pointer, and the parser also keeps the address of
  // settings_, so the object must not move once built.
  parser_.data = this;
  buf_.resize(16 * 1024);
}

// Needed between messages: until the flags are cleared, next_head keeps reporting the old head.
// Unparsed bytes stay buffered, and the head's fields are reset later, in on_message_begin.
void RequestReader::begin_next() {
  if (paused_) {
    llhttp_resume(&parser_);
    paused_ = false;
  }
  headers_done_ = message_done_ = false;
  body_q_.clear();
}

std::span<std::uint8_t> RequestReader::read_room() {
  // Parsed bytes are reclaimed only when the buffer is full, which avoids a move on each read.
  // drop_parsed must run first, since the move overwrites the bytes it looks at.
  if (pos_ > 0 && len_ == buf_.size()) {
    drop_parsed(pos_);
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  // Still full means that nothing was parsed to reclaim, so the size doubles, say from 16384 to
  // 32768. The returned span is therefore never empty.
  if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
  return std::span(buf_.data() + len_, buf_.size() - len_);
}

RequestReader::HeadStep RequestReader::next_head() {
  for (;;) {
    if (parse_error_) return HeadStep::Error;
    if (headers_done_) return HeadStep::Head;
    if (pos_ < len_ && !paused_ && !upgraded_) {
      execute();
      continue;
    }
    return HeadStep::NeedBytes;
  }
}

RequestReader::BodyStep RequestReader::next_body(Bytes &piece) {
  for (;;) {
    // Queued pieces go out before the end or an error is reported, because one execute call can
    // queue data and also finish or fail the message.
    if (!body_q_.empty()) {
      piece = std::move(body_q_.front());
      body_q_.pop_front();
      return BodyStep::Piece;
    }
    if (message_done_ || upgraded_) return BodyStep::End;
    if (parse_error_) return BodyStep::Error;
    if (paused_) {
      llhttp_resume(&parser_);
      paused_ = false;
    }
    if (pos_ < len_) {
      execute();
      continue;
    }
    return BodyStep::NeedBytes;
  }
}

// llhttp counts content_length down as it consumes the body, so this is the full length only
// before the body is parsed. Chunked bodies have no length known in advance; with neither flag
// there is no body.
std::optional<std::uint64_t> RequestReader::body_length() const {
  if (parser_.flags & F_CHUNKED) return std::nullopt;
  if (parser_.flags & F_CONTENT_LENGTH) return parser_.content_length;
  return 0;
}

// Parses the rest of the current message from bytes already buffered and throws its body away.
// False means that it failed or that more bytes would have to be read.
bool RequestReader::finish_buffered() {
  while (!message_done_ && !parse_error_ && !upgraded_) {
    if (paused_) {
      llhttp_resume(&parser_);
      paused_ = false;
    }
    if (pos_ >= len_) break;
    execute();
    body_q_.clear();
  }
  return message_done_;
}

// Hands over the bytes that the parser has not consumed, such as those following an upgrade
// request, and leaves the buffer empty.
std::vector<std::uint8_t> RequestReader::take_buffered() {
  std::vector<std::uint8_t> v(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                              buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  pos_ = len_ = 0;
  return v;
}

// HPE_USER makes llhttp stop with an error; execute then keeps the status set here instead of its
// default 400.
int RequestReader::reject(int status, const char *reason) {
  reject_status_ = status;
  llhttp_set_error_reason(&parser_, reason);
  return HPE_USER;
}

// Counts the method, target, names and values as they arrive in fragments, not the separators
// between them. A total equal to the limit still passes.
int RequestReader::count_head(std::size_t n) {
  head_bytes_ += n;
  if (head_bytes_ > limits_.head_bytes) return reject(431, "request head too large");
  return 0;
}

int RequestReader::on_message_begin(llhttp_t *p) {
  auto &c = self(p);
  c.in_message_ = true;
  c.method_.clear();
  c.url_.clear();
  c.headers_ = HeaderMap();
  c.field_.clear();
  c.value_.clear();
  c.in_value_ = false;
  c.head_bytes_ = 0;
  return 0;
}

int RequestReader::on_method(llhttp_t *p, const char *at, std::size_t n) {
  self(p).method_.append(at, n);
  return self(p).count_head(n);
}

int RequestReader::on_url(llhttp_t *p, const char *at, std::size_t n) {
  auto &c = self(p);
  c.url_.append(at, n);
  if (c.url_.size() > c.limits_.target_bytes) return c.reject(414, "request target too long");
  return c.count_head(n);
}

int RequestReader::on_header_field(llhttp_t *p, const char *at, std::size_t n) {
  auto &c = self(p);
  if (c.in_value_) {
    c.field_.clear();
    c.in_value_ = false;
  }
  // An empty field_ marks the first fragment of a new name, so later fragments skip the check.
  // With a limit of 100, the name after the 100th stored header is refused.
  if (c.field_.empty() && c.headers_.size() >= c.limits_.header_fields) return c.reject(431, "too many header fields");
  c.field_.append(at, n);
  return c.count_head(n);
}

int RequestReader::on_header_value(llhttp_t *p, const char *at, std::size_t n) {
  auto &c = self(p);
  c.in_value_ = true;
  // A folded line arrives as CR LF inside the value: obsolete, refused. An
  // empty value is reported at the start of the next line (nothing of it
  // continues there).
  if (std::memchr(at, '\r', n) || std::memchr(at, '\n', n) || (n > 0 && c.after_fold(at)))
    return c.reject(400, "obsolete line folding");
  c.value_.append(at, n);
  return c.count_head(n);
}

// Whether the value data starts a continuation line (white space right
// after a line feed). The bytes before it may have been parsed and dropped
// from the buffer already (a read that ended inside the fold).
bool RequestReader::after_fold(const char *at) const {
  // For "a\r\n b" the walk back from "b" skips the space and meets the line feed: a fold. For "X:
  // a" it meets the colon. If only blanks remain in the buffer, the answer comes from what was
  // dropped.
  const char *start = reinterpret_cast<const char *>(buf_.data());
  const char *q = at;
  while (q > start && (q[-1] == ' ' || q[-1] == '\t')) --q;
  if (q > start) return q[-1] == '\n';
  return dropped_line_start_;
}

void RequestReader::drop_parsed(std::size_t n) {
  std::size_t i = n;
  while (i > 0 && (buf_[i - 1] == ' ' || buf_[i - 1] == '\t')) --i;
  // When all dropped bytes are blanks, the earlier answer still holds and is left alone.
  if (i > 0) dropped_line_start_ = buf_[i - 1] == '\n';
}

int RequestReader::on_header_value_complete(llhttp_t *p) {
  auto &c = self(p);
  c.headers_.append(std::move(c.field_), std::move(c.value_));
  c.field_.clear();
  c.value_.clear();
  c.in_value_ = true;
  return 0;
}

int RequestReader::on_headers_complete(llhttp_t *p) {
  auto &c = self(p);
  c.headers_done_ = true;
  // Stop after the head when a body follows: the request's task reads it.
  const bool has_body = (p->flags & F_CHUNKED) || ((p->flags & F_CONTENT_LENGTH) && p->content_length > 0);
  if (has_body && !p->upgrade) return HPE_PAUSED;
  return 0;
}

int RequestReader::on_body(llhttp_t *p, const char *at, std::size_t n) {
  self(p).body_q_.push_back(Bytes::copy_from(at, n));
  return 0;
}

int RequestReader::on_message_complete(llhttp_t *p) {
  auto &c = self(p);
  c.message_done_ = true;
  c.in_message_ = false;
  if (p->upgrade) return 0;  // the parser stops by itself
  return HPE_PAUSED;
}

void RequestReader::execute() {
  const char *data = reinterpret_cast<const char *>(buf_.data()) + pos_;
  const std::size_t n = len_ - pos_;
  const llhttp_errno_t e = llhttp_execute(&parser_, data, n);
  if (e == HPE_OK) {
    pos_ = len_;
  } else if (e == HPE_PAUSED) {
    // The error position is where parsing resumes: if a head ends 120 bytes into 300, pos_
    // advances by 120 and the other 180 wait.
    pos_ += static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - data);
    paused_ = true;
  } else if (e == HPE_PAUSED_UPGRADE) {
    pos_ += static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - data);
    upgraded_ = true;
    in_message_ = false;
    message_done_ = true;
  } else {
    // After an error the remaining input is discarded, as parsing cannot go on from it.
    pos_ = len_;
    if (reject_status_ == 0) reject_status_ = 400;
    parse_error_ = std::string(llhttp_errno_name(e)) + ": " + llhttp_get_error_reason(&parser_);
  }
  if (pos_ == len_) {
    // Records how the consumed bytes ended before the buffer is reused from the start, in case the
    // next read continues a fold.
    drop_parsed(len_);
    pos_ = len_ = 0;
  }
}

}  // namespace wuk::http::detail
