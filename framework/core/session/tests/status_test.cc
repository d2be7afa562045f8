// Client status and connection errors: the GLib registrations (names, nicks),
// the text forms, and which GErrors count as connection errors.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <zul/session/status.hpp>
#include <zul/zul-session-enum-types.h>

using namespace zul::session;

namespace {

// Pins the status and connection error enums to their numbers, GLib names and texts, so that
// renumbering or renaming a value fails here. Status values are looked up in the registered enum
// class, while connection errors travel through a GError and back through connection_error_code.
// The last test covers the errors that this way back must reject.
TEST(ClientStatus, RegisteredNamesNicksAndTexts) {
  struct Case {
    int value;
    const char *name, *nick, *text;
  } cases[] = {
      {0, "ZUL_CLIENT_STATUS_NONE", "none", "None"},
      {1, "ZUL_CLIENT_STATUS_CONNECTING", "connecting", "Connecting"},
      {2, "ZUL_CLIENT_STATUS_CONNECTED_CONFIGURING", "connected-configuring", "ConnectedConfiguring"},
      {3, "ZUL_CLIENT_STATUS_CONNECTED_STREAMING", "connected-streaming", "ConnectedStreaming"},
      {4, "ZUL_CLIENT_STATUS_DISCONNECTING", "disconnecting", "Disconnecting"},
      {5, "ZUL_CLIENT_STATUS_DISCONNECTED", "disconnected", "Disconnected"},
      {6, "ZUL_CLIENT_STATUS_CONNECTION_ERROR", "connection-error", "ConnectionError"},
      {7, "ZUL_CLIENT_STATUS_ERROR", "error", "Error"},
  };
  GType type = zul_client_status_get_type();
  EXPECT_STREQ(g_type_name(type), "ZulClientStatus");
  // A repeated call must return the type already registered under this name.
  EXPECT_EQ(zul_client_status_get_type(), type);
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
  // Catches a value added to the enum without a row in the table, which the loop alone would not
  // notice.
  EXPECT_EQ(klass->n_values, G_N_ELEMENTS(cases));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GEnumValue *v = g_enum_get_value(klass, c.value);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->value_name, c.name);
    EXPECT_STREQ(v->value_nick, c.nick);
    EXPECT_STREQ(to_text(static_cast<ClientStatus>(c.value)), c.text);
  }
  g_type_class_unref(klass);
  // 8 is one past the last status; to_text still returns a text for it, not null.
  EXPECT_STREQ(to_text(static_cast<ClientStatus>(8)), "Unknown");
}

TEST(ConnectionError, DomainCodesAndTexts) {
  EXPECT_STREQ(g_quark_to_string(ZUL_CONNECTION_ERROR), "zul-connection-error");
  // GLib gives equal strings the same quark, so this also ties the function to the exact domain
  // name.
  EXPECT_EQ(zul_connection_error_quark(), g_quark_from_static_string("zul-connection-error"));
  const char *texts[] = {"NetworkIoError", "DnsNameNotFound", "DnsInternalError", "OperationCancelled",
                         "TlsError",       "NoSessions",      "InvalidSession",   "NoChannel"};
  // The code is the index into texts, so the order of that array is part of the check.
  for (int code = 0; code < 8; ++code) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(to_text(static_cast<ConnectionError>(code)), texts[code]);
    GError *e = new_connection_error(static_cast<ConnectionError>(code), "boom");
    EXPECT_TRUE(g_error_matches(e, ZUL_CONNECTION_ERROR, code));
    EXPECT_STREQ(e->message, "boom");
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE(connection_error_code(e).has_value());
    EXPECT_EQ(static_cast<int>(*connection_error_code(e)), code);
    g_error_free(e);
  }
  EXPECT_STREQ(g_type_name(zul_connection_error_get_type()), "ZulConnectionError");
}

TEST(ConnectionError, NotRecognisedOutsideDomainOrRange) {
  // 8 and -1 lie just outside the valid codes 0 to 7, one on each side, in the right domain.
  GError *high = g_error_new_literal(ZUL_CONNECTION_ERROR, 8, "x");
  GError *negative = g_error_new_literal(ZUL_CONNECTION_ERROR, -1, "x");
  // The code is valid but the domain is not, so the number alone must not be enough.
  GError *other = g_error_new_literal(G_IO_ERROR, ZUL_CONNECTION_ERROR_TLS_ERROR, "x");
  EXPECT_FALSE(connection_error_code(high).has_value());
  EXPECT_FALSE(connection_error_code(negative).has_value());
  EXPECT_FALSE(connection_error_code(other).has_value());
  EXPECT_FALSE(connection_error_code(nullptr).has_value());
  g_error_free(high);
  g_error_free(negative);
  g_error_free(other);
}

}  // namespace
