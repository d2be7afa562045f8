// The error domains and the tables between I/O errors and G_IO_ERROR codes.
#include <gtest/gtest.h>
#include <wuk/wuk-errors.h>

#include <cerrno>

#include "wuk/capi/errors.hpp"

namespace wuk::capi {
namespace {

using net::IoError;
using net::IoErrorKind;

TEST(ErrorDomains, TheTenQuarksHaveTheirStrings) {
  struct Case {
    GQuark (*fn)();
    const char *name;
  } cases[] = {
      {wuk_bind_error_quark, "wuk-bind-error-quark"},
      {wuk_config_error_quark, "wuk-config-error-quark"},
      {wuk_connector_error_quark, "wuk-connector-error-quark"},
      {wuk_dns_resolve_error_quark, "wuk-dns-resolve-error-quark"},
      {wuk_logging_error_quark, "wuk-logging-error-quark"},
      {wuk_network_error_quark, "wuk-network-error-quark"},
      {wuk_proxy_error_quark, "wuk-proxy-error-quark"},
      {wuk_stream_error_quark, "wuk-stream-error-quark"},
      {wuk_tls_error_quark, "wuk-tls-error-quark"},
      {wuk_try_write_stream_error_quark, "wuk-try-write-stream-error-quark"},
  };
  for (const auto &c : cases) {
    const GQuark q = c.fn();
    EXPECT_EQ(q, c.fn()) << c.name;
    EXPECT_STREQ(g_quark_to_string(q), c.name);
  }
}

TEST(ErrorDomains, IoKindsToGioCodes) {
  struct Case {
    int errnum;
    GIOErrorEnum code;
  } cases[] = {
      {ENOENT, G_IO_ERROR_NOT_FOUND},
      {EACCES, G_IO_ERROR_PERMISSION_DENIED},
      {ECONNREFUSED, G_IO_ERROR_CONNECTION_REFUSED},
      {EHOSTUNREACH, G_IO_ERROR_HOST_UNREACHABLE},
      {ENETUNREACH, G_IO_ERROR_NETWORK_UNREACHABLE},
      {ENOTCONN, G_IO_ERROR_NOT_CONNECTED},
      {EADDRINUSE, G_IO_ERROR_ADDRESS_IN_USE},
      {EPIPE, G_IO_ERROR_BROKEN_PIPE},
      {EAGAIN, G_IO_ERROR_WOULD_BLOCK},
      {ETIMEDOUT, G_IO_ERROR_TIMED_OUT},
      {EMLINK, G_IO_ERROR_TOO_MANY_LINKS},
      // Every other kind is a plain failure.
      {ECONNRESET, G_IO_ERROR_FAILED},
      {ECONNABORTED, G_IO_ERROR_FAILED},
      {EADDRNOTAVAIL, G_IO_ERROR_FAILED},
      {EEXIST, G_IO_ERROR_FAILED},
      {EINVAL, G_IO_ERROR_FAILED},
      {ENOSPC, G_IO_ERROR_FAILED},
      {EMFILE, G_IO_ERROR_FAILED},
  };
  for (const auto &c : cases) {
    const IoError io = IoError::from_os(c.errnum);
    GErrorPtr e(map_std_to_glib(io));
    EXPECT_EQ(e->domain, G_IO_ERROR) << c.errnum;
    EXPECT_EQ(e->code, c.code) << c.errnum;
    EXPECT_EQ(std::string(e->message), io.text());
  }
  GErrorPtr data(map_std_to_glib(IoError(IoErrorKind::InvalidData, "bad bytes")));
  EXPECT_EQ(data->code, G_IO_ERROR_INVALID_DATA);
  EXPECT_STREQ(data->message, "bad bytes");
}

TEST(ErrorDomains, GioCodesToIoKinds) {
  struct Case {
    GIOErrorEnum code;
    IoErrorKind kind;
  } cases[] = {
      {G_IO_ERROR_NOT_FOUND, IoErrorKind::NotFound},
      {G_IO_ERROR_EXISTS, IoErrorKind::AlreadyExists},
      {G_IO_ERROR_INVALID_FILENAME, IoErrorKind::InvalidInput},
      {G_IO_ERROR_INVALID_ARGUMENT, IoErrorKind::InvalidInput},
      {G_IO_ERROR_PERMISSION_DENIED, IoErrorKind::PermissionDenied},
      {G_IO_ERROR_TIMED_OUT, IoErrorKind::TimedOut},
      {G_IO_ERROR_WOULD_BLOCK, IoErrorKind::WouldBlock},
      {G_IO_ERROR_ADDRESS_IN_USE, IoErrorKind::AddrInUse},
      {G_IO_ERROR_INVALID_DATA, IoErrorKind::InvalidData},
      {G_IO_ERROR_CONNECTION_REFUSED, IoErrorKind::ConnectionRefused},
      {G_IO_ERROR_BROKEN_PIPE, IoErrorKind::BrokenPipe},
      {G_IO_ERROR_NOT_CONNECTED, IoErrorKind::NotConnected},
      {G_IO_ERROR_FAILED, IoErrorKind::Other},
      {G_IO_ERROR_CANCELLED, IoErrorKind::Other},
      {G_IO_ERROR_CLOSED, IoErrorKind::Other},
      {G_IO_ERROR_HOST_UNREACHABLE, IoErrorKind::Other},
  };
  for (const auto &c : cases) {
    const IoError io = map_glib_to_std(g_error_new_literal(G_IO_ERROR, c.code, "text"));
    EXPECT_EQ(io.kind(), c.kind) << c.code;
    EXPECT_EQ(io.text(), "text");
  }
}

TEST(ErrorDomains, ForeignDomainBecomesOtherWithDomainInText) {
  const IoError io = map_glib_to_std(g_error_new_literal(wuk_tls_error_quark(), 4, "x"));
  EXPECT_EQ(io.kind(), IoErrorKind::Other);
  EXPECT_EQ(io.text(), "(domain: wuk-tls-error-quark): x");
}

TEST(ErrorDomains, RoundTripKeepsTheMessageNotAlwaysTheCode) {
  GErrorPtr back(map_std_to_glib(map_glib_to_std(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_EXISTS, "there"))));
  EXPECT_EQ(back->code, G_IO_ERROR_FAILED);
  EXPECT_STREQ(back->message, "there");
}

TEST(ErrorDomains, BindErrors) {
  GErrorPtr in_use(map_bind_to_glib(IoError::from_os(EADDRINUSE)));
  EXPECT_EQ(in_use->domain, wuk_bind_error_quark());
  EXPECT_EQ(in_use->code, 0);
  GErrorPtr not_available(map_bind_to_glib(IoError::from_os(EADDRNOTAVAIL)));
  EXPECT_EQ(not_available->domain, wuk_bind_error_quark());
  EXPECT_EQ(not_available->code, 1);
  EXPECT_EQ(std::string(not_available->message), IoError::from_os(EADDRNOTAVAIL).text());
  GErrorPtr denied(map_bind_to_glib(IoError::from_os(EACCES)));
  EXPECT_EQ(denied->domain, G_IO_ERROR);
  EXPECT_EQ(denied->code, G_IO_ERROR_PERMISSION_DENIED);
}

TEST(ErrorDomains, PropagateErrorHonoursNullOut) {
  propagate_error(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "freed"));
  GError *out = nullptr;
  propagate_error(&out, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "kept"));
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->message, "kept");
  g_error_free(out);
}

}  // namespace
}  // namespace wuk::capi
