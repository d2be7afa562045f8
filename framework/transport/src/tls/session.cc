#include "wuk/tls/session.h"

#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tls/log.h"
#include "tls/text.h"

namespace wuk::tls::detail {

ClientConfigImpl::~ClientConfigImpl() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

namespace {
// The library asks for a record's header, then for its body: reading ahead
// what the stream already holds turns those two reads per record into one
// read for every record that has arrived.
constexpr std::size_t kReadAhead = 64 * 1024;

// One read-ahead buffer kept per thread for the next session: freeing it
// with every connection made the allocator hand the pages back to the
// system (a madvise, whose TLB shootdown every CPU running the process pays)
// and fault them in again for the next one. It holds only bytes read from a
// socket (records as sent, and only what a read filled is looked at).
thread_local std::unique_ptr<std::uint8_t[]> spare_read_ahead;

std::unique_ptr<std::uint8_t[]> take_read_ahead() {
  if (spare_read_ahead) return std::move(spare_read_ahead);
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kReadAhead]);
}
}  // namespace

Session::~Session() {
  if (s) gnutls_deinit(s);
  if (in && !spare_read_ahead) spare_read_ahead = std::move(in);
}

namespace {

// The largest record a peer may send (TLS 1.2's ciphertext bound): a header
// claiming more is left to the library to refuse.
constexpr std::size_t kMaxRecord = 16384 + 2048;

std::size_t record_length(const std::uint8_t *header) { return (std::size_t{header[3]} << 8) | header[4]; }

// Follows the record framing over the bytes handed to the library.
void track(Session::RecordFraming &f, const std::uint8_t *p, std::size_t n) {
  while (n) {
    if (f.header_seen == 5 && f.body_left == 0) f.header_seen = 0;  // the next record starts
    if (f.header_seen < 5) {
      const std::size_t k = std::min(n, 5 - f.header_seen);
      std::memcpy(f.header + f.header_seen, p, k);
      f.header_seen += k, p += k, n -= k;
      if (f.header_seen == 5) f.body_left = record_length(f.header);
      continue;
    }
    const std::size_t k = std::min(n, f.body_left);
    f.body_left -= k, p += k, n -= k;
  }
}

// Whether [p, p + n), following what the library already has, completes a
// record the library can act on: one other than a change_cipher_spec (which
// the library drops during the handshake and then asks for the next), or a
// header it will refuse.
bool record_ready(Session::RecordFraming f, const std::uint8_t *p, std::size_t n) {
  if (f.header_seen == 5 && f.body_left == 0) f.header_seen = 0;
  for (;;) {
    if (f.header_seen < 5) {
      const std::size_t k = std::min(n, 5 - f.header_seen);
      std::memcpy(f.header + f.header_seen, p, k);
      f.header_seen += k, p += k, n -= k;
      if (f.header_seen < 5) return false;
      f.body_left = record_length(f.header);
    }
    const std::uint8_t type = f.header[0];
    if (type < 20 || type > 24 || record_length(f.header) > kMaxRecord) return true;
    if (n < f.body_left) return false;
    if (type != 20) return true;
    p += f.body_left, n -= f.body_left;
    f.header_seen = 0, f.body_left = 0;
  }
}

ssize_t pull(gnutls_transport_ptr_t p, void *buf, size_t n) {
  auto *ss = static_cast<Session *>(p);
  auto *to = static_cast<std::uint8_t *>(buf);
  auto handed = [ss, to](std::size_t k) {
    if (!ss->handshake_done) track(ss->framing, to, k);
    return static_cast<ssize_t>(k);
  };
  if (ss->in_off < ss->in_end) {
    const std::size_t k = std::min(n, ss->in_end - ss->in_off);
    std::memcpy(to, ss->in.get() + ss->in_off, k);
    ss->in_off += k;
    return handed(k);
  }
  if (!ss->cx || ss->io_error) {
    gnutls_transport_set_errno(ss->s, ss->io_error ? EIO : EAGAIN);
    return -1;
  }
  if (ss->eof && !ss->handshake_done) return 0;  // seen while waiting for a record
  // A request as large as the read-ahead goes straight into the library's buffer.
  const bool ahead = n < kReadAhead;
  if (ahead && !ss->in) ss->in = take_read_ahead();
  std::span<std::uint8_t> into =
      ahead ? std::span<std::uint8_t>(ss->in.get(), kReadAhead) : std::span<std::uint8_t>(to, n);
  auto r = ss->io->poll_read(*ss->cx, into);
  if (!r.ready()) {
    ss->pull_blocked = true;
    gnutls_transport_set_errno(ss->s, EAGAIN);
    return -1;
  }
  auto res = r.take();
  if (res.is_err()) {
    ss->io_error = res.error();
    gnutls_transport_set_errno(ss->s, EIO);
    return -1;
  }
  if (res.value() == 0) {
    ss->eof = true;
    return 0;
  }
  ss->peer_sent = true;
  if (!ahead) return handed(res.value());
  ss->in_off = 0;
  ss->in_end = std::min(res.value(), into.size());
  const std::size_t k = std::min(n, ss->in_end);
  std::memcpy(to, ss->in.get(), k);
  ss->in_off = k;
  return handed(k);
}

// One attempt to send what is queued (a full socket registers the poll's
// waker; flush sends the rest). A failed write keeps everything queued, so
// the next flush reports it.
void send_queued(Session *ss) {
  if (!ss->cx || ss->io_error || ss->out_off == ss->out.size()) return;
  auto w = ss->io->poll_write(*ss->cx, std::span<const std::uint8_t>(ss->out).subspan(ss->out_off));
  if (w.ready()) {
    auto r = w.take();
    if (r.is_ok())
      ss->out_off += std::min(r.value(), ss->out.size() - ss->out_off);
    else
      ss->io_error = r.error();
  }
  if (ss->out_off == ss->out.size()) ss->out.clear(), ss->out_off = 0;
}

// The TLS 1.3 compatibility change_cipher_spec, sent alone by the library
// as soon as the server's hello is read.
bool lone_change_cipher_spec(const std::uint8_t *b, std::size_t n) {
  return n == 6 && b[0] == 20 && b[3] == 0 && b[4] == 1;
}

ssize_t push(gnutls_transport_ptr_t p, const void *data, size_t n) {
  auto *ss = static_cast<Session *>(p);
  auto *b = static_cast<const std::uint8_t *>(data);
  const bool queue_empty = ss->out_off == ss->out.size();
  // A lone change_cipher_spec during the handshake waits for the record
  // behind it (the client's encrypted flight), which is where the protocol
  // places it anyway: one segment, and the peer wakes once, not twice.
  if (!ss->handshake_done && queue_empty && lone_change_cipher_spec(b, n)) {
    ss->out.assign(b, b + n);
    ss->out_off = 0;
    ss->change_cipher_spec_held = true;
    return static_cast<ssize_t>(n);
  }
  if (ss->change_cipher_spec_held) {
    ss->change_cipher_spec_held = false;
    ss->out.insert(ss->out.end(), b, b + n);
    send_queued(ss);
    return static_cast<ssize_t>(n);
  }
  std::size_t sent = 0;
  // With nothing queued before it, a record goes to the stream at once and
  // only what the stream does not take now is copied into the buffer (a
  // full socket registers the poll's waker; flush sends the rest). A failed
  // write keeps the whole record queued, so the next flush reports it.
  if (ss->cx && queue_empty && !ss->io_error && !ss->gather) {
    auto w = ss->io->poll_write(*ss->cx, {b, n});
    if (w.ready()) {
      auto r = w.take();
      if (r.is_ok())
        sent = std::min(r.value(), n);
      else
        ss->io_error = r.error();
    }
  }
  if (sent < n) ss->out.insert(ss->out.end(), b + sent, b + n);
  return static_cast<ssize_t>(n);
}

// Several records queued together (a handshake flight: the library queues
// every message of a flight, one record each) go out in one write, as one
// segment: the peer then wakes once for the flight, not once per record.
ssize_t vec_push(gnutls_transport_ptr_t p, const giovec_t *iov, int iovcnt) {
  if (iovcnt == 1) return push(p, iov[0].iov_base, iov[0].iov_len);
  auto *ss = static_cast<Session *>(p);
  const bool send_now = (ss->out_off == ss->out.size() || ss->change_cipher_spec_held) && !ss->gather;
  ss->change_cipher_spec_held = false;
  std::size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    auto *b = static_cast<const std::uint8_t *>(iov[i].iov_base);
    ss->out.insert(ss->out.end(), b, b + iov[i].iov_len);
    total += iov[i].iov_len;
  }
  if (send_now) send_queued(ss);
  return static_cast<ssize_t>(total);
}

// Our own key-log function: it replaces the library's, which would follow
// SSLKEYLOGFILE by itself. Secrets are written only when the configuration
// switched key logging on.
int keylog(gnutls_session_t s, const char *label, const gnutls_datum_t *secret) {
  auto *ss = static_cast<Session *>(gnutls_transport_get_ptr(s));
  if (!ss || !ss->key_log) return 0;
  const char *path = std::getenv("SSLKEYLOGFILE");
  if (!path || !*path) return 0;
  gnutls_datum_t client_random{}, server_random{};
  gnutls_session_get_random(s, &client_random, &server_random);
  static std::mutex lock;
  std::lock_guard l(lock);
  FILE *f = std::fopen(path, "a");
  if (!f) return 0;
  std::string line = std::string(label) + " ";
  static const char *hex = "0123456789abcdef";
  for (unsigned i = 0; i < client_random.size; ++i) line += hex[client_random.data[i] >> 4], line += hex[client_random.data[i] & 15];
  line += ' ';
  for (unsigned i = 0; i < secret->size; ++i) line += hex[secret->data[i] >> 4], line += hex[secret->data[i] & 15];
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  explicit_bzero(line.data(), line.size());
  return 0;
}
}  // namespace

void Session::attach(std::unique_ptr<ByteStream> stream) {
  io = std::move(stream);
  gnutls_transport_set_ptr(s, this);
  gnutls_session_set_ptr(s, this);
  gnutls_transport_set_pull_function(s, pull);
  gnutls_transport_set_push_function(s, push);
  gnutls_transport_set_vec_push_function(s, vec_push);
  gnutls_session_set_keylog_function(s, keylog);
}

rt::Poll<std::optional<std::error_code>> Session::flush() {
  if (change_cipher_spec_held) return std::optional<std::error_code>();  // goes with the next record
  while (out_off < out.size()) {
    if (io_error) return std::optional<std::error_code>(*io_error);
    auto r = io->poll_write(*cx, std::span<const std::uint8_t>(out).subspan(out_off));
    if (!r.ready()) return rt::pending;
    auto res = r.take();
    if (res.is_err()) {
      io_error = res.error();
      return std::optional<std::error_code>(res.error());
    }
    if (res.value() == 0) {
      io_error = std::make_error_code(std::errc::broken_pipe);
      return std::optional<std::error_code>(*io_error);
    }
    out_off += res.value();
  }
  out.clear();
  out_off = 0;
  // A stream that buffers (a TLS hop to a proxy) sends our records only
  // when flushed.
  auto f = io->poll_flush(*cx);
  if (!f.ready()) return rt::pending;
  if (f.value().is_err()) {
    io_error = f.value().error();
    return std::optional<std::error_code>(*io_error);
  }
  if (shutdown_pending) {
    shutdown_pending = false;
    auto r = io->shutdown_write();
    if (r.is_err()) return std::optional<std::error_code>(r.error());
  }
  return std::optional<std::error_code>();
}

TlsError tls_error_from(gnutls_session_t s, int e) {
  TlsError t;
  t.library_code = e;
  t.text = gnutls_strerror(e);
  if (e == GNUTLS_E_FATAL_ALERT_RECEIVED || e == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    auto a = gnutls_alert_get(s);
    t.received_alert = TlsAlert{static_cast<std::uint8_t>(a)};
    const char *name = gnutls_alert_get_name(a);
    t.text = std::string("received fatal alert: ") + TlsAlert{static_cast<std::uint8_t>(a)}.name() +
             (name ? std::string(" (") + name + ")" : "");
  }
  return t;
}

HandshakeFailure Session::failure(int e) {
  HandshakeFailure f;
  if (verify_error) {
    f.is_tls = true;
    f.tls = *verify_error;
  } else if (io_error) {
    f.io = IoError::from_code(*io_error);
  } else if (eof && (e == GNUTLS_E_PREMATURE_TERMINATION || e == GNUTLS_E_PULL_ERROR || e == GNUTLS_E_UNEXPECTED_PACKET_LENGTH)) {
    f.io = IoError::unexpected_eof("tls handshake eof");
  } else {
    f.is_tls = true;
    f.tls = tls_error_from(s, e);
  }
  return f;
}

rt::Poll<Result<Ok, HandshakeFailure>> Session::poll_handshake(rt::Context &c) {
  cx = &c;
  struct Reset {
    Session *s;
    ~Reset() { s->cx = nullptr; }
  } reset{this};
  for (;;) {
    auto f = flush();
    if (f.ready() && f.value()) return Result<Ok, HandshakeFailure>(err(failure(GNUTLS_E_PUSH_ERROR)));
    if (!f.ready()) return rt::pending;
    if (handshake_done) return Result<Ok, HandshakeFailure>(Ok{});
    // Woken after a pending read: ask the library again only once a record
    // it can act on has arrived. It redoes some work each time it is asked
    // (the expected Finished is computed before the read), and a flight's
    // records may come one by one (a change_cipher_spec first).
    if (read_wait) {
      if (!await_record().ready()) return rt::pending;
      read_wait = false;
    }
    pull_blocked = false;
    int r = gnutls_handshake(s);
    if (r == GNUTLS_E_SUCCESS) {
      handshake_done = true;
      change_cipher_spec_held = false;  // (a Finished always follows it: never left here)
      continue;  // flush the last flight
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      if (io_error) return Result<Ok, HandshakeFailure>(err(failure(r)));
      // The library also says "again" after a message it handled without
      // waiting for the stream; only a pending read has set a waker.
      if (!pull_blocked) continue;
      // A read is pending with its waker set: send the flight the library
      // queued before it asked, then wait (asking the library again would
      // only find the same empty stream).
      auto sent = flush();
      if (sent.ready() && sent.value()) return Result<Ok, HandshakeFailure>(err(failure(GNUTLS_E_PUSH_ERROR)));
      read_wait = true;
      return rt::pending;
    }
    if (!gnutls_error_is_fatal(r)) continue;
    change_cipher_spec_held = false;
    // Fatal: send what the library queued (its alert) without waiting.
    (void)flush();
    return Result<Ok, HandshakeFailure>(err(failure(r)));
  }
}

rt::Poll<Ok> Session::await_record() {
  for (;;) {
    if (io_error || eof) return Ok{};  // the library reports it
    if (in && record_ready(framing, in.get() + in_off, in_end - in_off)) return Ok{};
    if (!in) in = take_read_ahead();
    if (in_off == in_end) {
      in_off = in_end = 0;
    } else if (in_end == kReadAhead) {
      if (in_off == 0) return Ok{};
      std::memmove(in.get(), in.get() + in_off, in_end - in_off);
      in_end -= in_off;
      in_off = 0;
    }
    auto r = io->poll_read(*cx, std::span<std::uint8_t>(in.get() + in_end, kReadAhead - in_end));
    if (!r.ready()) return rt::pending;
    auto res = r.take();
    if (res.is_err()) {
      io_error = res.error();
      return Ok{};
    }
    if (res.value() == 0) {
      eof = true;
      return Ok{};
    }
    peer_sent = true;
    in_end += std::min(res.value(), kReadAhead - in_end);
  }
}

std::optional<TlsError> Session::check_negotiated(const std::vector<CipherSuite> &configured) const {
  auto v = gnutls_protocol_get_version(s);
  auto c = gnutls_cipher_get(s);
  auto k = gnutls_kx_get(s);
  for (auto &suite : configured) {
    auto d = suite.into_tls_cipher_suite();
    bool v13 = v == GNUTLS_TLS1_3;
    if ((d.version == TlsVersion::Tls13) != v13 || d.cipher != c) continue;
    if (!v13 && d.kx != k) continue;
    return std::nullopt;
  }
  return TlsError{"negotiated cipher suite is not configured", {}, {}, GNUTLS_E_NO_CIPHER_SUITES};
}

std::string scheme_name(int sign) {
  switch (sign) {
    case GNUTLS_SIGN_ECDSA_SECP256R1_SHA256:
    case GNUTLS_SIGN_ECDSA_SHA256: return "ECDSA_NISTP256_SHA256";
    case GNUTLS_SIGN_ECDSA_SECP384R1_SHA384:
    case GNUTLS_SIGN_ECDSA_SHA384: return "ECDSA_NISTP384_SHA384";
    case GNUTLS_SIGN_ECDSA_SECP521R1_SHA512:
    case GNUTLS_SIGN_ECDSA_SHA512: return "ECDSA_NISTP521_SHA512";
    case GNUTLS_SIGN_RSA_PSS_RSAE_SHA256:
    case GNUTLS_SIGN_RSA_PSS_SHA256: return "RSA_PSS_SHA256";
    case GNUTLS_SIGN_RSA_PSS_RSAE_SHA384:
    case GNUTLS_SIGN_RSA_PSS_SHA384: return "RSA_PSS_SHA384";
    case GNUTLS_SIGN_RSA_PSS_RSAE_SHA512:
    case GNUTLS_SIGN_RSA_PSS_SHA512: return "RSA_PSS_SHA512";
    case GNUTLS_SIGN_RSA_SHA256: return "RSA_PKCS1_SHA256";
    case GNUTLS_SIGN_RSA_SHA384: return "RSA_PKCS1_SHA384";
    case GNUTLS_SIGN_RSA_SHA512: return "RSA_PKCS1_SHA512";
    case GNUTLS_SIGN_EDDSA_ED25519: return "ED25519";
    case GNUTLS_SIGN_EDDSA_ED448: return "ED448";
    default: {
      const char *n = gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(sign));
      return n ? n : "Unknown";
    }
  }
}

std::string priority_string(const std::vector<TlsVersion> &versions, const std::vector<CipherSuite> &ciphers) {
  std::string p = "NONE";
  for (auto v : {TlsVersion::Tls13, TlsVersion::Tls12})
    if (std::find(versions.begin(), versions.end(), v) != versions.end())
      p += v == TlsVersion::Tls13 ? ":+VERS-TLS1.3" : ":+VERS-TLS1.2";
  std::vector<int> cipher_order, kx_order;
  for (auto &c : ciphers) {
    auto d = c.into_tls_cipher_suite();
    if (std::find(cipher_order.begin(), cipher_order.end(), d.cipher) == cipher_order.end())
      cipher_order.push_back(d.cipher);
    if (d.kx && std::find(kx_order.begin(), kx_order.end(), d.kx) == kx_order.end()) kx_order.push_back(d.kx);
  }
  for (int c : cipher_order) p += std::string(":+") + gnutls_cipher_get_name(static_cast<gnutls_cipher_algorithm_t>(c));
  for (int k : kx_order) p += std::string(":+") + gnutls_kx_get_name(static_cast<gnutls_kx_algorithm_t>(k));
  // P-521 comes last, never chosen over the others by a server that honours
  // the client's order; it is offered because a TLS 1.2 server accepts an
  // ECDSA client certificate only on a curve the client said it supports,
  // so a P-521 identity was refused ("wrong curve") without it.
  p += ":+AEAD:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+SIGN-ALL:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1"
       ":-SIGN-RSA-SHA224:-SIGN-ECDSA-SHA224:-SIGN-DSA-SHA1:-SIGN-DSA-SHA224:-SIGN-DSA-SHA256:+CTYPE-X509"
       ":+COMP-NULL:%NO_TICKETS";
  return p;
}

std::vector<std::span<const std::uint8_t>> peer_ders(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t *certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::span<const std::uint8_t>> out;
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].size);
  return out;
}

}  // namespace wuk::tls::detail

namespace wuk::tls {

using detail::Session;

TlsStream::TlsStream(std::unique_ptr<Session> s) : s_(std::move(s)) {}
TlsStream::TlsStream(TlsStream &&) noexcept = default;
TlsStream &TlsStream::operator=(TlsStream &&) noexcept = default;
TlsStream::~TlsStream() = default;

bool TlsStream::is_client() const { return s_->client; }

namespace {
struct CxScope {
  Session *s;
  CxScope(Session *ss, rt::Context &cx) : s(ss) { s->cx = &cx; }
  ~CxScope() { s->cx = nullptr; }
};
std::error_code proto_error() { return std::make_error_code(std::errc::protocol_error); }
// The most plaintext one TLS record carries.
constexpr std::size_t kRecordPlaintext = 16384;
// How many records one poll_write makes at most before it writes them.
constexpr std::size_t kGatheredRecords = 4;
}  // namespace

rt::Poll<IoResult> TlsStream::poll_read(rt::Context &cx, std::span<std::uint8_t> buf) {
  CxScope scope(s_.get(), cx);
  for (;;) {
    auto f = s_->flush();  // answers the library queued (key updates) go first
    if (f.ready() && f.value()) return IoResult(err(*f.value()));
    if (buf.empty()) return IoResult(std::size_t{0});
    s_->pull_blocked = false;
    ssize_t r = gnutls_record_recv(s_->s, buf.data(), buf.size());
    if (r >= 0) return IoResult(static_cast<std::size_t>(r));
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      if (s_->io_error) return IoResult(err(*s_->io_error));
      if (!s_->pull_blocked) continue;
      // Output the library queued during this read goes out first; output
      // the socket cannot take now waits, with the read, for the socket (a
      // retry here would spin on its worker until the peer read, and the
      // peer may need that worker's reactor to read at all).
      if (!s_->out.empty() && f.ready()) continue;
      return rt::pending;
    }
    if (r == GNUTLS_E_REHANDSHAKE || !gnutls_error_is_fatal(static_cast<int>(r))) continue;
    if (s_->io_error) return IoResult(err(*s_->io_error));
    if (r == GNUTLS_E_PREMATURE_TERMINATION) {
      s_->last_error = TlsError{"peer closed connection without sending TLS close_notify", {}, {}, static_cast<int>(r)};
      return IoResult(err(std::make_error_code(std::errc::connection_aborted)));
    }
    s_->last_error = detail::tls_error_from(s_->s, static_cast<int>(r));
    return IoResult(err(proto_error()));
  }
}

rt::Poll<IoResult> TlsStream::poll_write(rt::Context &cx, std::span<const std::uint8_t> data) {
  CxScope scope(s_.get(), cx);
  auto f = s_->flush();
  if (!f.ready()) return rt::pending;
  if (f.value()) return IoResult(err(*f.value()));
  if (data.empty()) return IoResult(std::size_t{0});
  // More than one record's worth: up to kGatheredRecords records are made
  // and handed to the stream in one write. Each write is a system call and
  // a segment that wakes the peer; copying the records into the buffer
  // costs less than either (a 16 KiB message with its frame and transport
  // headers is a full record and a small one: two writes before, one now).
  // The records of one write, headers and tags included, stay within
  // 64 KiB, what our reader (and many a peer's) reads at once: four full
  // records would leave their last 88 bytes for a read of their own. The
  // library cuts records to the size the peer accepts; this only counts
  // what it took.
  std::size_t limit = data.size();
  if (data.size() > kRecordPlaintext) {
    const std::size_t overhead = std::min<std::size_t>(gnutls_record_overhead_size(s_->s), 1024);
    limit = std::min(data.size(), kGatheredRecords * (kRecordPlaintext - overhead));
    s_->gather = true;
  }
  std::size_t taken = 0;
  while (taken < limit) {
    ssize_t r = gnutls_record_send(s_->s, data.data() + taken, std::min(limit - taken, kRecordPlaintext));
    if (r < 0) {
      s_->gather = false;
      s_->last_error = detail::tls_error_from(s_->s, static_cast<int>(r));
      if (taken == 0) return IoResult(err(proto_error()));
      break;  // what was taken goes out; the next call meets the failure again
    }
    if (r == 0) break;
    taken += static_cast<std::size_t>(r);
  }
  s_->gather = false;
  auto again = s_->flush();  // start sending at once; the rest goes with the next poll
  if (again.ready() && again.value()) return IoResult(err(*again.value()));
  return IoResult(taken);
}

rt::Poll<Result<Ok, std::error_code>> TlsStream::poll_flush(rt::Context &cx) {
  CxScope scope(s_.get(), cx);
  auto f = s_->flush();
  if (!f.ready()) return rt::pending;
  if (f.value()) return Result<Ok, std::error_code>(err(*f.value()));
  return Result<Ok, std::error_code>(Ok{});
}

rt::Poll<Result<Ok, std::error_code>> TlsStream::poll_shutdown(rt::Context &cx) {
  if (!s_->closed_write) {
    gnutls_bye(s_->s, GNUTLS_SHUT_WR);  // queues close_notify in the output buffer
    s_->closed_write = true;
    s_->shutdown_pending = true;
  }
  return poll_flush(cx);
}

Result<Ok, std::error_code> TlsStream::shutdown_write() {
  if (s_->closed_write) return Ok{};
  gnutls_bye(s_->s, GNUTLS_SHUT_WR);  // close_notify into the output buffer
  s_->closed_write = true;
  s_->shutdown_pending = true;
  // Send what can go now; the rest goes with the next poll of this stream.
  rt::Waker noop;
  rt::Context cx(noop);
  CxScope scope(s_.get(), cx);
  auto f = s_->flush();
  if (f.ready() && f.value()) return err(*f.value());
  return Ok{};
}

rt::Task<IoResult> TlsStream::read(std::span<std::uint8_t> buf) {
  auto f = rt::poll_fn([this, buf](rt::Context &cx) { return poll_read(cx, buf); });
  co_return co_await std::move(f);
}

rt::Task<Result<Ok, std::error_code>> TlsStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto f = rt::poll_fn([this, data](rt::Context &cx) { return poll_write(cx, data); });
    auto r = co_await std::move(f);
    if (r.is_err()) co_return err(r.error());
    data = data.subspan(r.value());
  }
  auto fl = rt::poll_fn([this](rt::Context &cx) { return poll_flush(cx); });
  co_return co_await std::move(fl);
}

rt::Task<Result<Ok, std::error_code>> TlsStream::shutdown() {
  auto f = rt::poll_fn([this](rt::Context &cx) { return poll_shutdown(cx); });
  co_return co_await std::move(f);
}

std::optional<CertificateChain> TlsStream::peer_certificates() const {
  auto chain = CertificateChain::from_peer_certificates(detail::peer_ders(s_->s));
  if (chain.is_err()) {
    // The stream goes on without the chain; the log says why it has none.
    ZUL_LOG_WARN(detail::log_target(), "Cannot extract certificates: {}", chain.error().display());
    return std::nullopt;
  }
  return std::move(chain.value());
}

std::optional<TlsError> TlsStream::last_tls_error() const { return s_->last_error; }

const net::TcpNetworkStream *TlsStream::tcp_network_stream() const {
  return s_ && s_->io ? s_->io->tcp_network_stream() : nullptr;
}

namespace {
net::IoError no_tcp_below() {
  return net::IoError(net::IoErrorKind::Unsupported, "the stream under TLS is not a TCP socket");
}
}  // namespace

Result<net::SocketAddr, net::IoError> TlsStream::peer_address() const {
  if (auto *t = tcp_network_stream()) return t->peer_address();
  return err(no_tcp_below());
}
Result<net::SocketAddr, net::IoError> TlsStream::local_address() const {
  if (auto *t = tcp_network_stream()) return t->local_address();
  return err(no_tcp_below());
}
Result<bool, net::IoError> TlsStream::is_nodelay() const {
  if (auto *t = tcp_network_stream()) return t->is_nodelay();
  return err(no_tcp_below());
}
Result<net::TcpSocketMetricsHandle, net::IoError> TlsStream::tcp_socket_metrics_handle() const {
  if (auto *t = tcp_network_stream()) return t->tcp_socket_metrics_handle();
  return err(no_tcp_below());
}

std::optional<TlsHandshakeInfo> TlsStream::handshake_info() const {
  if (!s_->handshake_done) return std::nullopt;
  auto v = gnutls_protocol_get_version(s_->s);
  if (v != GNUTLS_TLS1_2 && v != GNUTLS_TLS1_3) return std::nullopt;
  auto c = gnutls_cipher_get(s_->s);
  auto k = gnutls_kx_get(s_->s);
  const CipherSuite *found = nullptr;
  for (auto &suite : default_ciphers()) {
    auto d = suite.into_tls_cipher_suite();
    if ((d.version == TlsVersion::Tls13) != (v == GNUTLS_TLS1_3) || d.cipher != c) continue;
    if (v != GNUTLS_TLS1_3 && d.kx != k) continue;
    found = CipherSuite::from_registry_code(d.registry_code);
  }
  if (!found) return std::nullopt;
  TlsHandshakeInfo info{std::nullopt, v == GNUTLS_TLS1_3 ? TlsVersion::Tls13 : TlsVersion::Tls12, *found};
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s_->s, &proto) == 0)
    info.alpn = std::vector<std::uint8_t>(proto.data, proto.data + proto.size);
  return info;
}

std::optional<TlsHandshakeInfo> TlsHandshakeInfo::with_client_stream(const TlsStream &s) {
  return s.is_client() ? s.handshake_info() : std::nullopt;
}
std::optional<TlsHandshakeInfo> TlsHandshakeInfo::with_server_stream(const TlsStream &s) {
  return s.is_client() ? std::nullopt : s.handshake_info();
}

std::string TlsHandshakeInfo::display() const {
  std::string a = alpn ? detail::utf8_lossy(*alpn) : "N/A";
  return "TlsHandshakeInfo { alpn: " + detail::quoted(a) + ", protocol_version: " +
         detail::quoted(to_text(protocol_version)) + ", cipher: " + detail::quoted(cipher.fmt(CipherSuiteFmt::IANA)) +
         " }";
}

}  // namespace wuk::tls
