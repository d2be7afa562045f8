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
  settings_.on_chunk_header = &on_chunk_header;
  settings_.on_body = &on_body;
  settings_.on_message_complete = &on_message_complete;
  llhttp_init(&parser_, HTTP_REQUEST, &settings_);
  parser_.data = this;
  buf_.resize(16 * 1024);
}

void RequestReader::begin_next() {
  if (paused_) {
    llhttp_resume(&parser_);
    paused_ = false;
  }
  headers_done_ = message_done_ = false;
  body_q_.clear();
}

std::span<std::uint8_t> RequestReader::read_room() {
  if (pos_ > 0 && len_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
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

std::optional<std::uint64_t> RequestReader::body_length() const {
  if (parser_.flags & F_CHUNKED) return std::nullopt;
  if (parser_.flags & F_CONTENT_LENGTH) return parser_.content_length;
  return 0;
}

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

std::vector<std::uint8_t> RequestReader::take_buffered() {
  std::vector<std::uint8_t> v(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                              buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  pos_ = len_ = 0;
  return v;
}

int RequestReader::reject(int status, const char *reason) {
  reject_status_ = status;
  llhttp_set_error_reason(&parser_, reason);
  return HPE_USER;
}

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
  c.in_fields_ = c.in_body_ = false;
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
  c.in_fields_ = true;
  if (c.field_.empty() && c.headers_.size() >= c.limits_.header_fields) return c.reject(431, "too many header fields");
  c.field_.append(at, n);
  return c.count_head(n);
}

int RequestReader::on_header_value(llhttp_t *p, const char *at, std::size_t n) {
  auto &c = self(p);
  c.in_value_ = true;
  if (std::memchr(at, '\r', n) || std::memchr(at, '\n', n)) return c.reject(400, "line break in a header value");
  c.value_.append(at, n);
  return c.count_head(n);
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
  c.in_fields_ = false;
  // Stop after the head when a body follows, an upgrade's too: the
  // request's task reads it. Were the body parsed on in the same call, a
  // broken body would refuse the head when both came in one read and only
  // fail the body when they came in two. A CONNECT has no body: what
  // follows its head is the tunnel's.
  const bool has_body = (p->flags & F_CHUNKED) || ((p->flags & F_CONTENT_LENGTH) && p->content_length > 0);
  if (has_body && !(p->upgrade && p->method == HTTP_CONNECT)) {
    c.in_body_ = true;
    return HPE_PAUSED;
  }
  return 0;
}

// The last chunk's header: trailer fields may follow, so llhttp stops for
// execute() to look for folded lines from here.
int RequestReader::on_chunk_header(llhttp_t *p) {
  if (p->content_length != 0) return 0;
  self(p).in_body_ = false;
  return HPE_PAUSED;
}

int RequestReader::on_body(llhttp_t *p, const char *at, std::size_t n) {
  self(p).body_q_.push_back(Bytes::copy_from(at, n));
  return 0;
}

int RequestReader::on_message_complete(llhttp_t *p) {
  auto &c = self(p);
  c.message_done_ = true;
  c.in_message_ = false;
  c.in_fields_ = c.in_body_ = false;
  if (p->upgrade) return 0;  // the parser stops by itself
  return HPE_PAUSED;
}

// The first line start at or after `from` whose line begins with a space or
// a tab (n when none); the line feed before `data` is the last one taken.
std::size_t RequestReader::next_indented_line(const char *data, std::size_t from, std::size_t n) const {
  auto indented = [&](std::size_t i) { return i < n && (data[i] == ' ' || data[i] == '\t'); };
  if (indented(from) && (from == 0 ? after_lf_ : data[from - 1] == '\n')) return from;
  for (std::size_t i = from; i < n;) {
    const void *lf = std::memchr(data + i, '\n', n - i);
    if (!lf) break;
    i = static_cast<std::size_t>(static_cast<const char *>(lf) - data) + 1;
    if (indented(i)) return i;
  }
  return n;
}

// llhttp accepts obsolete line folding, and what its callbacks show of a
// folded line differs when a read ends at the line break. So folds are
// found on the bytes: llhttp is stopped before every line that begins with
// a space or a tab, and such a line inside a field section is refused
// (outside one it is the body's, or llhttp's to refuse). The line start is
// carried from one read to the next, so the verdict is the same however
// the reads cut the bytes.
void RequestReader::execute() {
  const char *data = reinterpret_cast<const char *>(buf_.data()) + pos_;
  const std::size_t n = len_ - pos_;
  std::size_t taken = 0, from = 0;
  llhttp_errno_t e = HPE_OK;
  bool folded = false;
  for (;;) {
    const std::size_t stop = in_body_ ? n : next_indented_line(data, from, n);
    e = llhttp_execute(&parser_, data + taken, stop - taken);
    if (e != HPE_OK) break;
    taken = stop;
    if (stop == n) break;
    if (in_fields_) {
      folded = true;
      break;
    }
    from = stop + 1;
  }
  if (e == HPE_PAUSED || e == HPE_PAUSED_UPGRADE) taken = static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - data);
  if (taken > 0) after_lf_ = data[taken - 1] == '\n';
  if (folded) {
    pos_ = len_;
    reject_status_ = 400;
    parse_error_ = std::string(llhttp_errno_name(HPE_USER)) + ": obsolete line folding";
  } else if (e == HPE_OK) {
    pos_ = len_;
  } else if (e == HPE_PAUSED) {
    pos_ += taken;
    paused_ = true;
  } else if (e == HPE_PAUSED_UPGRADE) {
    pos_ += taken;
    upgraded_ = true;
    in_message_ = false;
    message_done_ = true;
  } else {
    pos_ = len_;
    if (reject_status_ == 0) reject_status_ = 400;
    parse_error_ = std::string(llhttp_errno_name(e)) + ": " + llhttp_get_error_reason(&parser_);
  }
  if (pos_ == len_) pos_ = len_ = 0;
}

}  // namespace wuk::http::detail
