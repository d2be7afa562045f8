// The requests of one HTTP/1.1 connection as llhttp parses them from the
// bytes the connection reads: heads within the server's limits (refusals
// with their status), request bodies piece by piece, pipelined requests
// one at a time, and the bytes after an upgrade. No I/O here: the connection
// reads into read_room() and commits; a target of its own, so that its fuzz
// target links only the parser.
#pragma once

#include <llhttp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/body.h"
#include "wuk/runtime/bytes.h"

namespace wuk::http::detail {

class RequestReader {
 public:
  // A head over `head_bytes` (method, target, names and values) or with more
  // than `header_fields` fields is refused with 431, a target over
  // `target_bytes` with 414.
  struct Limits {
    std::size_t head_bytes;
    std::size_t header_fields;
    std::size_t target_bytes;
  };
  explicit RequestReader(Limits limits);
  RequestReader(const RequestReader &) = delete;
  RequestReader &operator=(const RequestReader &) = delete;

  // Ready for the next request: a parser paused at the end of the last one
  // goes on with what is buffered.
  void begin_next();
  // No request started and nothing buffered.
  bool idle() const { return !in_message_ && pos_ == len_; }

  // ---- reading: room for the next read, then what it read ----
  std::span<std::uint8_t> read_room();
  void commit(std::size_t n) { len_ += n; }

  // ---- the head ----
  enum class HeadStep { Head, Error, NeedBytes };
  // Parses what is buffered until the head is complete or fails.
  HeadStep next_head();
  // The complete head (once): method, target and header fields.
  std::string take_method() { return std::move(method_); }
  std::string take_target() { return std::move(url_); }
  HeaderMap take_headers() { return std::move(headers_); }
  int http_major() { return llhttp_get_http_major(&parser_); }
  int http_minor() { return llhttp_get_http_minor(&parser_); }

  // ---- the body ----
  enum class BodyStep { Piece, End, Error, NeedBytes };
  // The next piece of the body (into `piece`), its end, a failure of its
  // framing (parse_error()), or more bytes needed.
  BodyStep next_body(Bytes &piece);
  bool body_ended() const { return message_done_ || upgraded_; }
  bool message_done() const { return message_done_; }
  // The body's announced length: none when chunked, 0 without a body.
  std::optional<std::uint64_t> body_length() const;
  // Parses what is buffered after an answer that left the body unread (the
  // pieces dropped); true when the message ended without reading more.
  bool finish_buffered();

  bool keep_alive() const { return llhttp_should_keep_alive(&parser_) != 0; }
  bool is_upgrade() const { return upgraded_ || llhttp_get_upgrade(const_cast<llhttp_t *>(&parser_)); }
  const std::optional<std::string> &parse_error() const { return parse_error_; }
  // The status a refused head gets (400 for a framing error).
  int reject_status() const { return reject_status_; }
  // The bytes buffered past the request (after an upgrade: the new
  // protocol's first bytes).
  std::vector<std::uint8_t> take_buffered();

 private:
  static RequestReader &self(llhttp_t *p) { return *static_cast<RequestReader *>(p->data); }
  int reject(int status, const char *reason);
  int count_head(std::size_t n);
  std::size_t next_indented_line(const char *data, std::size_t from, std::size_t n) const;
  static int on_message_begin(llhttp_t *p);
  static int on_method(llhttp_t *p, const char *at, std::size_t n);
  static int on_url(llhttp_t *p, const char *at, std::size_t n);
  static int on_header_field(llhttp_t *p, const char *at, std::size_t n);
  static int on_header_value(llhttp_t *p, const char *at, std::size_t n);
  static int on_header_value_complete(llhttp_t *p);
  static int on_headers_complete(llhttp_t *p);
  static int on_chunk_header(llhttp_t *p);
  static int on_body(llhttp_t *p, const char *at, std::size_t n);
  static int on_message_complete(llhttp_t *p);
  void execute();

  Limits limits_;
  llhttp_t parser_{};
  llhttp_settings_t settings_{};
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool paused_ = false, upgraded_ = false;
  bool headers_done_ = false, message_done_ = false, in_message_ = false;
  std::optional<std::string> parse_error_;
  int reject_status_ = 0;
  std::string method_, url_, field_, value_;
  bool in_value_ = false;
  // Inside a field section (from its first field line to its end, the
  // trailers' included), and whether the last byte llhttp took was a line
  // feed: what finds a folded line across reads. In body bytes, up to the
  // last chunk's header or the message's end (where llhttp stops), no field
  // line can start: they are not searched.
  bool in_fields_ = false, after_lf_ = false, in_body_ = false;
  HeaderMap headers_;
  std::size_t head_bytes_ = 0;
  std::deque<Bytes> body_q_;
};

}  // namespace wuk::http::detail
