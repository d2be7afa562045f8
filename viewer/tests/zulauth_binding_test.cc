/*
 * Checks the binding to the authentication library at three levels: the bytes of its records, the
 * protocol of handles, futures and buffers, and the version checks at start. For the protocol
 * tests the fixture installs a fake function table with a fresh script. A test queues outcomes,
 * runs a binding call to its end, and compares the result with what the fake recorded. Outcomes
 * are taken in the order queued, so the one for the constructor has to come before those for later
 * calls. A live_buffers count of 0 at the end shows that the buffers made were also released.
 */
#include <gtest/gtest.h>

#include "flow/zulauth/zulauth_binding.hpp"
#include "support/hex.hpp"
#include "wuk/runtime/runtime.h"
#include "zulauth_fake.hpp"

namespace zul::viewer {
namespace {

using testing_fake::install_zulauth_fake;
using testing_fake::ScriptedOutcome;
using testing_fake::zulauth_script;
using zulauth::AuthError;
using zulauth::BindingError;
using zulauth::ByteReader;
using zulauth::ByteWriter;
using zulauth::FfiInternalError;

// Spaces and bars just separate fields for the reader and are dropped. The rest must be valid hex,
// since the parsed result is dereferenced directly.
std::vector<std::uint8_t> Hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '|') compact += c;
  return *zul::test::from_hex(compact);
}

// The error bytes reach the binding for status 1 and 2 alone; for other codes the fake leaves the
// error buffer untouched.
ScriptedOutcome Failing(std::int8_t status, std::vector<std::uint8_t> error) {
  ScriptedOutcome o;
  o.status = status;
  o.error = std::move(error);
  return o;
}

// Status stays 0 and the default poll list reports ready at once, so the call succeeds on its
// first poll with these bytes.
ScriptedOutcome Returning(std::vector<std::uint8_t> buffer) {
  ScriptedOutcome o;
  o.buffer = std::move(buffer);
  return o;
}

// The write overload is chosen by the record's type, so one helper serves configurations and
// errors alike.
template <class T>
std::vector<std::uint8_t> Encoded(const T &value) {
  ByteWriter w;
  zulauth::write(w, value);
  return w.take();
}

TEST(ZulauthRecords, ConfigurationBytes) {
  zulauth::AuthenticatorConfig config;
  config.host = "h";
  config.port = 8443;
  config.no_tls_verify = false;
  // Integers are big-endian and an optional value starts with a tag of 01 or 00. Here 01 00000001
  // 68 is the host "h" with its length, and 01 20FB is port 8443. After the empty certificate
  // list, 01 00 is no_tls_verify set to false; left unset, as in the record below, it is a single
  // 00.
  EXPECT_EQ(Encoded(config), Hex("01 00000001 68 | 01 20FB | 00 | 00000000 | 01 00 | 00"));

  zulauth::AuthenticatorConfig with_proxy;
  with_proxy.trusted_certificates = {""};
  with_proxy.proxy = zulauth::ProxyConfig{zulauth::ProxyType::Socks5, std::nullopt, 1080, std::nullopt, ""};
  // The list holds one empty string, hence count 1 and length 0. In the proxy, 00000005 is Socks5,
  // 01 0438 is port 1080, and the final 01 00000000 is an empty string, which differs from the
  // absent value just before it.
  EXPECT_EQ(Encoded(with_proxy), Hex("00 00 00 00000001 00000000 00 01 00000005 00 01 0438 00 01 00000000"));
  const auto proxy_bytes = Encoded(with_proxy);
  ByteReader r(proxy_bytes);
  EXPECT_EQ(zulauth::read_authenticator_config(r), with_proxy);
  // No fault from finish means that the read used up exactly the bytes that were written.
  EXPECT_FALSE(r.finish());
}

// Reads of malformed or edge values: what the reader gives or which fault.
TEST(ZulauthRecords, ReaderEdgeCases) {
  // An empty fault means that the read has to succeed.
  struct Case {
    const char *name;
    std::string bytes;
    std::optional<FfiInternalError::Kind> fault;
  };
  // The shortest valid proxy is a four-byte variant followed by four 00 tags for absent fields.
  // The rows change one thing at a time: the variant, a tag, the total length, or a host length
  // that runs past the end.
  const Case cases[] = {
      {"proxy variant 5 is socks5", "00000005 00 00 00 00", std::nullopt},
      {"proxy variant 0", "00000000 00 00 00 00", FfiInternalError::Kind::UnexpectedEnumCase},
      {"proxy variant 6", "00000006 00 00 00 00", FfiInternalError::Kind::UnexpectedEnumCase},
      {"optional tag 2", "00000001 02 00 00 00", FfiInternalError::Kind::UnexpectedOptionalTag},
      {"one byte more", "00000001 00 00 00 00 00", FfiInternalError::Kind::IncompleteData},
      {"one byte less", "00000001 00 00 00", FfiInternalError::Kind::BufferOverflow},
      {"host length past the end", "00000001 01 00000002 61 00 00 00", FfiInternalError::Kind::BufferOverflow},
      {"negative host length", "00000001 01 FFFFFFFF 00 00 00", FfiInternalError::Kind::BufferOverflow},
  };
  for (const auto &c : cases) {
    // decode_whole also demands that no bytes are left over, which is how the row with one byte
    // more comes to fail.
    auto read = zulauth::decode_whole<zulauth::ProxyConfig>(Hex(c.bytes), zulauth::read_proxy_config);
    if (c.fault) {
      ASSERT_TRUE(std::holds_alternative<FfiInternalError>(read)) << c.name;
      EXPECT_EQ(std::get<FfiInternalError>(read).kind, *c.fault) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<zulauth::ProxyConfig>(read)) << c.name;
      // The one row without a fault is variant 5, so the type can be fixed here.
      EXPECT_EQ(std::get<zulauth::ProxyConfig>(read).type, zulauth::ProxyType::Socks5) << c.name;
    }
  }

  // A boolean byte of 2 reads as true.
  auto status = zulauth::decode_whole<zulauth::HttpStatus>(Hex("00 00 02 00 00 00 00 00 00"), zulauth::read_http_status);
  // The first byte is the absent certificate and eight flag bytes follow; the 02 is the second
  // flag, revoked.
  ASSERT_TRUE(std::holds_alternative<zulauth::HttpStatus>(status));
  EXPECT_TRUE(std::get<zulauth::HttpStatus>(status).flags.revoked);
  EXPECT_FALSE(std::get<zulauth::HttpStatus>(status).flags.none);

  // Counts: zero is an empty list; a count near 2^31 fails before any
  // element is made; invalid UTF-8 becomes U+FFFD.
  auto empty = zulauth::decode_whole<std::vector<zulauth::SessionTarget>>(Hex("00000000"), zulauth::read_session_targets);
  ASSERT_TRUE(std::holds_alternative<std::vector<zulauth::SessionTarget>>(empty));
  EXPECT_TRUE(std::get<0>(empty).empty());
  auto huge = zulauth::decode_whole<std::vector<zulauth::SessionTarget>>(Hex("7FFFFFFF 00000000 00000000"),
                                                                         zulauth::read_session_targets);
  // The count is 2147483647 but just eight bytes follow it.
  ASSERT_TRUE(std::holds_alternative<FfiInternalError>(huge));
  EXPECT_EQ(std::get<FfiInternalError>(huge).kind, FfiInternalError::Kind::BufferOverflow);
  auto bad_text = zulauth::decode_whole<std::vector<zulauth::SessionTarget>>(Hex("00000001 00000001 FF 00000000"),
                                                                             zulauth::read_session_targets);
  ASSERT_TRUE(std::holds_alternative<std::vector<zulauth::SessionTarget>>(bad_text));
  // The single byte FF becomes the three UTF-8 bytes of U+FFFD, so the text may grow while it is
  // decoded.
  EXPECT_EQ(std::get<0>(bad_text)[0].session_id, "\xEF\xBF\xBD");
}

class ZulauthBinding : public ::testing::Test {
 protected:
  // The fresh script also restarts the clone numbers at 100, which the handle numbers expected
  // below depend on.
  void SetUp() override { install_zulauth_fake(); }

  // Blocks until the future has finished, so the script can be examined right after the call.
  template <class F>
  static auto Run(F future) {
    return wuk::rt::with_runtime_sync(std::move(future));
  }

  // Queues the constructor's own outcome, with 7 as the handle the library returns. A test adds
  // outcomes for later calls after this, or the constructor would take them.
  static std::shared_ptr<zulauth::Authenticator> Create() {
    ScriptedOutcome made;
    made.u64 = 7;
    zulauth_script().outcomes.push_back(made);
    auto result = Run(zulauth::Authenticator::create({}));
    // ASSERT macros need a function returning void, so a failure is noted here and null is
    // returned.
    EXPECT_TRUE(result.is_ok());
    return result.is_ok() ? result.value() : nullptr;
  }
};

TEST_F(ZulauthBinding, ConstructorClonesTheFirstHandleAndFreesIt) {
  auto authenticator = Create();
  ASSERT_TRUE(authenticator);
  // The library's handle 7 is cloned to 100, the fake's first number, and then freed; the object
  // goes on holding the clone.
  EXPECT_EQ(authenticator->handle(), 100u);
  EXPECT_EQ(zulauth_script().calls,
            (std::vector<std::string>{"new", "clone 7 -> 100", "free 7", "free future"}));
  zulauth_script().calls.clear();
  authenticator.reset();
  EXPECT_EQ(zulauth_script().calls, (std::vector<std::string>{"free 100"}));
  EXPECT_EQ(zulauth_script().live_buffers, 0);

  // An object made without a handle calls nothing.
  zulauth_script().calls.clear();
  { zulauth::Authenticator none; }
  EXPECT_TRUE(zulauth_script().calls.empty());
}

TEST_F(ZulauthBinding, PollsUntilReadyWithFreshOddHandles) {
  auto authenticator = Create();
  ScriptedOutcome slow;
  // Two polls answer 1, not ready, and the third answers 0, ready, so three continuation handles
  // are recorded.
  slow.polls = {1, 1, 0};
  zulauth_script().outcomes.push_back(slow);
  zulauth_script().continuation_handles.clear();
  // This does not use the handle up: the first poll below is expected to pass the same value.
  // Handles then rise by two, which keeps them odd.
  std::uint64_t first = zulauth::next_continuation_handle();
  auto connected = Run(authenticator->connect());
  EXPECT_TRUE(connected.is_ok());
  EXPECT_EQ(zulauth_script().continuation_handles, (std::vector<std::uint64_t>{first, first + 2, first + 4}));
  EXPECT_EQ(first % 2, 1u);
  // Each method call passes a fresh clone that the library consumes.
  EXPECT_NE(std::find(zulauth_script().calls.begin(), zulauth_script().calls.end(), "connect on 101"),
            zulauth_script().calls.end());
}

TEST_F(ZulauthBinding, AStaleContinuationChangesNothing) {
  ::testing::internal::CaptureStdout();
  // An unknown handle must lead to one log line and nothing else; the newline count below checks
  // that it is just one.
  zulauth::future_continuation_callback(2, 0);  // even: never handed out
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The object in the handle map has been dropped already"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// What a completion's status turns into.
TEST_F(ZulauthBinding, CompletionStatuses) {
  auto authenticator = Create();
  // An empty expected error means success with an empty list of sessions.
  struct Case {
    const char *name;
    ScriptedOutcome outcome;
    std::optional<BindingError> expected;
  };
  auto error_bytes = [](AuthError e) { return Encoded(e); };
  ScriptedOutcome wrong = Failing(1, error_bytes({AuthError::Kind::WrongCredentials, "nope"}));
  // Variant 13 with an empty message is not an error that the binding knows, so the decoding fault
  // replaces the library's error.
  ScriptedOutcome bad_variant = Failing(1, Hex("0000000D 00000000"));
  ScriptedOutcome panic_text = Failing(2, {'b', 'o', 'o', 'm'});
  ScriptedOutcome panic_empty = Failing(2, {});
  ScriptedOutcome panic_null = Failing(2, {});
  // The buffer has a null data pointer here, unlike the empty but allocated one above; both have
  // to give the same fallback text.
  panic_null.error_buffer_without_data = true;
  // A code other than 0, 1 or 2 carries no buffer, so the number itself becomes the message.
  ScriptedOutcome odd_code = Failing(7, {});
  ScriptedOutcome no_sessions = Returning(Hex("00000000"));
  // Even with status 0 the result is refused when a byte is left after the empty list.
  ScriptedOutcome extra_byte = Returning(Hex("00000000 00"));
  const Case cases[] = {
      {"wrong credentials", wrong, BindingError(AuthError{AuthError::Kind::WrongCredentials, "nope"})},
      {"error variant 13", bad_variant, BindingError(FfiInternalError{FfiInternalError::Kind::UnexpectedEnumCase, {}})},
      {"panic with text", panic_text, BindingError(FfiInternalError{FfiInternalError::Kind::LibraryPanic, "boom"})},
      {"panic, empty text", panic_empty,
       BindingError(FfiInternalError{FfiInternalError::Kind::LibraryPanic, zulauth::kEmptyPanicText})},
      {"panic, no data", panic_null,
       BindingError(FfiInternalError{FfiInternalError::Kind::LibraryPanic, zulauth::kEmptyPanicText})},
      {"status 7", odd_code, BindingError(FfiInternalError{FfiInternalError::Kind::UnexpectedCallStatusCode, "7"})},
      {"no sessions", no_sessions, std::nullopt},
      {"result one byte long", extra_byte,
       BindingError(FfiInternalError{FfiInternalError::Kind::IncompleteData, {}})},
  };
  // One authenticator serves all the cases, so a failed call must leave it usable for the next.
  for (const auto &c : cases) {
    zulauth_script().outcomes.push_back(c.outcome);
    auto result = Run(authenticator->authenticate(std::string("u"), std::nullopt));
    if (c.expected) {
      ASSERT_FALSE(result.is_ok()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      ASSERT_TRUE(result.is_ok()) << c.name;
      EXPECT_TRUE(result.value().empty()) << c.name;
    }
  }
  // Two messages of one kind compare by message too, but map to one kind
  // of the viewer (checked with the session results).
  EXPECT_EQ(zulauth_script().live_buffers, 0);
}

TEST_F(ZulauthBinding, ArgumentsAndStatusCrossAsTheirBytes) {
  auto authenticator = Create();
  // Creating the authenticator already passed its configuration as a buffer; clearing leaves just
  // the two arguments of authenticate.
  zulauth_script().lowered.clear();
  // One session: count 1, then "a" with length 1 and "tb" with length 2.
  zulauth_script().outcomes.push_back(Returning(Hex("00000001 00000001 61 00000002 7462")));
  auto result = Run(authenticator->authenticate(std::string(""), std::nullopt));
  ASSERT_TRUE(result.is_ok());
  EXPECT_EQ(result.value(), (std::vector<zulauth::SessionTarget>{{"a", "tb"}}));
  // An empty string is a length of 0; an absent one the single byte 0.
  EXPECT_EQ(zulauth_script().lowered, (std::vector<std::vector<std::uint8_t>>{Hex("01 00000000"), Hex("00")}));

  zulauth_script().https_status = Hex("01 00000003 50454D 00 00 00 00 00 01 00 00");
  // This call is synchronous: it takes its bytes from the script directly and uses no queued
  // outcome.
  auto status = authenticator->https_status();
  EXPECT_EQ(status.certificate, "PEM");
  EXPECT_TRUE(status.flags.unknown_ca);
  // A malformed status reads as no certificate.
  zulauth_script().https_status = Hex("01");
  // The tag 01 promises a certificate but the data ends there; the buffer still has to be
  // released, as the count below shows.
  EXPECT_EQ(authenticator->https_status(), zulauth::HttpStatus{});
  EXPECT_EQ(zulauth_script().live_buffers, 0);
}

// The threadsafe style runs the test binary anew for the child instead of continuing from a bare
// fork. The fake is installed inside the death statement, so the altered script exists in the
// process that has to die.
TEST(ZulauthBindingDeathTest, AChecksumMismatchStopsTheViewer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_zulauth_fake();
        zulauth_script().checksum_connect ^= 1;
        (void)zulauth::init(std::nullopt, std::nullopt);
      },
      "interface checksum does not match");
  EXPECT_DEATH(
      {
        install_zulauth_fake();
        zulauth_script().contract_version += 1;
        (void)zulauth::init(std::nullopt, std::nullopt);
      },
      "contract version does not match");
}

}  // namespace
}  // namespace zul::viewer
