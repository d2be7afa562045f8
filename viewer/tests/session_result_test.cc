/*
 * Checks how session results are worded and classified, how error codes from libraries and
 * operations are mapped to them, and how a window's flow and banner state behave over time.
 * Results are values made by a factory and refined with chained calls that add a reason, a path or
 * a port; the label and the advice are then worked out from all of these together. The result
 * tests are tables that set each input beside its full expected text, so a change of wording has
 * to be made here too. The window tests use a loop whose clock is moved by hand, which makes
 * banner lifetimes exact, and one test repeats the timing on a real GLib loop.
 */
#include <gtest/gtest.h>

#include "flow/flow_state.hpp"
#include "flow/session_result.hpp"
#include "flow/zulauth/zulauth_records.hpp"
#include "platform/main_loop.hpp"

namespace zul::viewer {
namespace {

// The description keeps the raw code in braces, while the label turns it into words. Code 13 has
// no words of its own, so it reads "Disconnected {13}" in the one and "Disconnected: Unknown" in
// the other; nothing of the number is lost.
TEST(SessionResult, TextsSymbolsAndDiagnosis) {
  struct Case {
    SessionResult result;
    const char *description;
    const char *label;
    const char *icon;
    ResultColor color;
    // This does not follow from the colour: among the orange results, code 9 is not diagnosable
    // and code 12 is; among the red ones, a cancel and invalid data are not, while a TLS error is.
    bool diagnosable;
  };
  // The codes include edges of the ranges: 0 and 13 lie on either side of the disconnect codes
  // tested with words of their own and both fall back to "Unknown". A cancel is expected as
  // connection error 3, so it shares that kind's icon and colour.
  const Case cases[] = {
      {SessionResult::disconnected(1), "Disconnected {1}", "Normal Disconnection", "checkmark.circle.fill",
       ResultColor::Green, false},
      {SessionResult::disconnected(0), "Disconnected {0}", "Disconnected: Unknown", "exclamationmark.triangle.fill",
       ResultColor::Orange, true},
      {SessionResult::disconnected(9), "Disconnected {9}", "Disconnected: Idle Timeout Expired",
       "exclamationmark.triangle.fill", ResultColor::Orange, false},
      {SessionResult::disconnected(12), "Disconnected {12}", "Disconnected: Disconnected by User",
       "exclamationmark.triangle.fill", ResultColor::Orange, true},
      {SessionResult::disconnected(13), "Disconnected {13}", "Disconnected: Unknown", "exclamationmark.triangle.fill",
       ResultColor::Orange, true},
      {SessionResult::cancelled(), "Connection Error {3}", "Connection Error: Operation Cancelled",
       "xmark.diamond.fill", ResultColor::Red, false},
      {SessionResult::connection_error(4), "Connection Error {4}", "Connection Error: TLS Error", "xmark.diamond.fill",
       ResultColor::Red, true},
      {SessionResult::connection_error(9), "Connection Error {9}", "Connection Error: Unexpected Data",
       "xmark.diamond.fill", ResultColor::Red, true},
      {SessionResult::connection_error(12), "Connection Error {12}", "Connection Error: Generic Error",
       "xmark.diamond.fill", ResultColor::Red, true},
      {SessionResult::authentication_error(AuthenticationError::WrongCredentials),
       "Authentication Error {Wrong Username or Password}", "Authentication Error: Wrong Username or Password",
       "xmark.diamond.fill", ResultColor::Red, true},
      {SessionResult::invalid_data(), "Invalid Connection Data", "Connection Error: Invalid Connection Data",
       "xmark.diamond.fill", ResultColor::Red, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.result.description(), c.description);
    // The description is added to the message because it holds the kind and the code, and so tells
    // which row failed.
    EXPECT_EQ(c.result.label(), c.label) << c.description;
    EXPECT_EQ(c.result.icon(), c.icon) << c.description;
    EXPECT_EQ(c.result.color(), c.color) << c.description;
    EXPECT_EQ(c.result.is_diagnosable(), c.diagnosable) << c.description;
  }
  EXPECT_TRUE(SessionResult::cancelled().is_cancelled());
  // The two halves of a result's text, for places that show them apart: the title names the kind
  // of ending and the detail gives the words for the code, without the kind in front.
  EXPECT_EQ(SessionResult::disconnected(2).title_label(), "Disconnected");
  EXPECT_EQ(SessionResult::disconnected(2).detail_label(), "Generic Error");
}

// What a person reads beside the fixed texts: the framework's words and what
// to do; only a refusal by the server is titled "Authentication Error".
TEST(SessionResult, AdviceNamesWhatFailedAndWhatToDo) {
  using E = AuthenticationError;
  struct Case {
    // The calls chained after the factory add facts that the code alone does not hold. The same
    // reason, "endpoint is unreachable", leads to advice about blocked UDP with a UDP-only port of
    // 4433 and to advice about the address without one.
    SessionResult result;
    // The reason can overrule the words for the code. Connection error 11 reads "Generic Error"
    // with an invalid server name, but "Sign-In Not Accepted" when the reason says that
    // authentication failed; an authentication error of kind Connection is titled "Connection
    // Error" and gains a detail only if its words are recognised.
    const char *label;
    // The reason comes first, with a capital letter and a full stop, and then what to do: "invalid
    // port number" becomes "Invalid port number. Correct it and connect again." With no reason
    // only the second part is left, with unrecognised words only the first, and a normal ending or
    // a cancel gives an empty string.
    const char *advice;
  };
  // Neighbouring rows often differ in one input, to show which one decides. Status 404 is tried
  // with no path, with "/ws" and with "/", and the last must match the first. UDP on port 4433 is
  // tried with the default origin and with UdpAskedBy::Connection, which moves the remedy from the
  // settings to the file or link. Matching is on the wording of the reason, so a library that
  // changes its words falls back to more general advice.
  const Case cases[] = {
      {SessionResult::authentication_error(E::Connection)
           .with_reason("Error resolving \u201cnope.invalid\u201d: Name or service not known"),
       "Connection Error: DNS Name Not Found",
       "Error resolving \u201cnope.invalid\u201d: Name or service not known. Check the host name."},
      // An international name as typed, not in the resolver's ASCII form.
      {SessionResult::authentication_error(E::Connection)
           .with_reason("Error resolving \u201cxn--t-9fab.invalid\u201d: Name or service not known"),
       "Connection Error: DNS Name Not Found",
       "Error resolving \u201c\u00e9t\u00e9.invalid\u201d: Name or service not known. Check the host name."},
      {SessionResult::authentication_error(E::Connection).with_reason("Could not connect to 127.0.0.1: Connection refused"),
       "Connection Error: Server Unreachable",
       "Could not connect to 127.0.0.1: Connection refused. Check the port, and that the server is running there."},
      // The proxy, not the server, failed: the title alone, the advice points at the proxy.
      {SessionResult::authentication_error(E::Connection)
           .with_reason("Could not connect to proxy server 127.0.0.1: Connection refused"),
       "Connection Error",
       "Could not connect to proxy server 127.0.0.1: Connection refused. Check the proxy in Connection Settings, and "
       "that it is running there."},
      // Words that tell nothing: still never the title twice.
      {SessionResult::authentication_error(E::Connection).with_reason("not a usable address"), "Connection Error",
       "Not a usable address."},
      // A web server's 404 where a sign-in server was expected.
      {SessionResult::authentication_error(E::Protocol).with_reason("unexpected status 404"),
       "Connection Error: Protocol Error",
       "Unexpected status 404. The address answered, but it is not a remote desktop server. Check the address and the "
       "port."},
      // The same 404 for an address typed with a path ("host:port/ws"): the path is what to change, and the
      // server is one; a bare "/" is no path.
      {SessionResult::authentication_error(E::Protocol).with_reason("unexpected status 404").with_address_path("/ws"),
       "Connection Error: Protocol Error",
       "Unexpected status 404. Nothing answers at the path \"/ws\" of this address. Type the address without the path "
       "(host:port), or check the path."},
      {SessionResult::authentication_error(E::Protocol).with_reason("unexpected status 404").with_address_path("/"),
       "Connection Error: Protocol Error",
       "Unexpected status 404. The address answered, but it is not a remote desktop server. Check the address and the "
       "port."},
      {SessionResult::authentication_error(E::Io).with_reason("Socket I/O timed out"), "Connection Error: Network I/O Error",
       "Socket I/O timed out. The server did not answer in time. Check the address, the network and any firewall."},
      {SessionResult::authentication_error(E::Handshake), "Connection Error: TLS Handshake Error",
       "A secure connection could not be made. Check that the address and port are those of the server."},
      {SessionResult::authentication_error(E::WrongCredentials), "Authentication Error: Wrong Username or Password",
       "Check the user name and password."},
      {SessionResult::authentication_error(E::AuthenticationDenied), "Authentication Error: Access Denied",
       "The server turned this account away. Ask its administrator."},
      {SessionResult::invalid_data().with_reason("invalid port number"), "Connection Error: Invalid Connection Data",
       "Invalid port number. Correct it and connect again."},
      {SessionResult::disconnected(4), "Disconnected: Transport Error",
       "The server or the network went away. Connect again when it is reachable."},
      {SessionResult::disconnected(1), "Normal Disconnection", ""},
      // Taken over or ended by its owner: nothing failed, no log to send.
      {SessionResult::disconnected(10), "Disconnected: Evicted Connection",
       "Another connection took over this session: the account signed in from somewhere else. Connect again to take "
       "it back here."},
      {SessionResult::disconnected(11), "Disconnected: Disconnected by Owner",
       "The session's owner ended this connection. Ask them before connecting again."},
      // Over UDP alone, nothing answered: the address may be right, UDP blocked; without UDP alone the same
      // words point at the address.
      {SessionResult::connection_error(0)
           .with_reason("cannot connect a new stream: endpoint is unreachable")
           .with_udp_only_port(4433),
       "Connection Error: Network I/O Error",
       "Cannot connect a new stream: endpoint is unreachable. Nothing answered over UDP at port 4433: the network or "
       "a firewall may block UDP, which only this transport uses. Choose the transport Auto or TCP in Connection "
       "Settings, then connect again."},
      {SessionResult::connection_error(0)
           .with_reason("QUIC handshake timed out")
           .with_udp_only_port(4433, SessionResult::UdpAskedBy::Connection),
       "Connection Error: Network I/O Error",
       "QUIC handshake timed out. Nothing answered over UDP at port 4433: the network or a firewall may block UDP, "
       "which only this transport uses. This connection's file or link asks for it (transport=quic): set "
       "transport=auto there, then connect again."},
      // Over UDP alone something did answer: a Version Negotiation without our version.
      {SessionResult::connection_error(0)
           .with_reason("cannot connect a new stream: endpoint is unreachable: The connection was closed due to: the "
                        "server answered with Version Negotiation: it speaks no QUIC version this client does "
                        "(version 1)")
           .with_udp_only_port(4433),
       "Connection Error: Network I/O Error",
       "Cannot connect a new stream: endpoint is unreachable: The connection was closed due to: the server answered "
       "with Version Negotiation: it speaks no QUIC version this client does (version 1). The server at UDP port 4433 "
       "answered, but it speaks another QUIC version than this viewer (version 1). Choose the transport Auto or TCP "
       "in Connection Settings, then connect again."},
      {SessionResult::connection_error(0).with_reason("cannot connect a new stream: endpoint is unreachable"),
       "Connection Error: Network I/O Error",
       "Cannot connect a new stream: endpoint is unreachable. Check the address and the network."},
      // A certificate refused over UDP is no blocked UDP.
      {SessionResult::authentication_error(E::Handshake).with_udp_only_port(4433), "Connection Error: TLS Handshake Error",
       "A secure connection could not be made. Check that the address and port are those of the server."},
      {SessionResult::cancelled(), "Connection Error: Operation Cancelled", ""},
      {SessionResult::connection_error(1), "Connection Error: DNS Name Not Found", "Check the host name."},
      // A proxy stored without a host: the empty name is the proxy's, which the advice points at.
      {SessionResult::connection_error(11).with_reason("invalid server name (name: '')"),
       "Connection Error: Generic Error",
       "Invalid server name (name: ''). The proxy in Connection Settings has no host: enter its host name or IP "
       "address there, or choose the type None."},
      // The server's refusals of the set-up, by the framework's words: an expired token ("Other", 11), an
      // unknown session (9, whose text is "Unexpected Data").
      {SessionResult::connection_error(11).with_reason("Authentication failed connecting to server"),
       "Connection Error: Sign-In Not Accepted",
       "Authentication failed connecting to server. The server did not accept this connection's sign-in: its token "
       "may have expired or been used already. Open the connection again from where you got it, or type the "
       "server's address alone and sign in with your user name and password."},
      {SessionResult::connection_error(9).with_reason("Invalid session id"), "Connection Error: Invalid Session",
       "Invalid session id. The server has no session by this connection's name: it may have ended. Get a new link "
       "for it, or type the server's address alone to choose one of its sessions."},
      {SessionResult::connection_error(7).with_reason("Maximum number of connections reached"),
       "Connection Error: Connection Limit Reached",
       "Maximum number of connections reached. The server takes no more connections now: all of its sessions are in "
       "use, maybe one of them by you in another window. Close a session or try again later; its administrator can "
       "allow more."},
      // Only "error connecting to server" of its own, not inside another refusal's words.
      {SessionResult::connection_error(11).with_reason("Protocol error connecting to server"),
       "Connection Error: Protocol Error",
       "Protocol error connecting to server. The server and this viewer did not understand each other: one of them "
       "may be too old for the other. Update the viewer, or ask the server's administrator which versions it works "
       "with."},
      // A server of TLS 1.0 alone: its version, not the address; the framework's "N/A" left out.
      {SessionResult::connection_error(4).with_reason(
           "cannot connect a new stream: handshake error: received fatal alert: ProtocolVersion (Error in protocol "
           "version) (TLS) (certificate validation error: N/A)"),
       "Connection Error: TLS Error",
       "Cannot connect a new stream: handshake error: received fatal alert: ProtocolVersion (Error in protocol "
       "version) (TLS). The server offers only an old version of TLS, which this viewer does not take as it is no "
       "longer safe (it needs TLS 1.2 or newer). Ask the server's administrator to update its TLS settings."},
      // A connection file that is not there: to be found, not corrected.
      {SessionResult::invalid_data().with_reason("\u201cgone.zul\u201d: No such file or directory").with_file_missing(),
       "Connection Error: Invalid Connection Data",
       "\u201cgone.zul\u201d: No such file or directory. There is no file by this name in that folder: check the name "
       "and the folder, or open the connection file from where it was saved."},
      // No TLS settings in common: the server may be the right one.
      {SessionResult::connection_error(4).with_reason(
           "cannot connect a new stream: handshake error: received fatal alert: HandshakeFailure (Handshake failed) "
           "(TLS)"),
       "Connection Error: TLS Error",
       "Cannot connect a new stream: handshake error: received fatal alert: HandshakeFailure (Handshake failed) (TLS). "
       "The server turned down this viewer's secure connection settings. Check that the address and port are those "
       "of the remote desktop server; if they are, its TLS settings may be too old for this viewer: ask its "
       "administrator to check them."},
  };
  for (const auto &c : cases) {
    // Names the row in a failure. Some rows share a label, for example "Connection Error: TLS
    // Error"; there the printed advice tells them apart.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.result.label(), c.label);
    EXPECT_EQ(c.result.advice(), c.advice);
  }
  // The reason is not part of the value: a cancel with words is a cancel.
  EXPECT_TRUE(SessionResult::cancelled().with_reason("by the user").is_cancelled());
}

// The library's error kinds arrive as plain integers and are turned into one enumeration: auth
// kinds 0 to 11 keep their number and config kinds 0 to 3 follow at 12 to 15. Adding or moving a
// kind on either side breaks the match, and the loops below then fail.
TEST(SessionResult, AuthenticationErrorsFromTheLibrary) {
  using zulauth::AuthError;
  using zulauth::ConfigError;
  // Positions line up; the library's message is dropped.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<int>(authentication_error_from_auth_error(i)), i);
  // The offset of 12 keeps the two ranges apart: config kind 0 becomes 12 and config kind 3
  // becomes 15.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int>(authentication_error_from_config_error(i)), i + 12);
  // The loops compare numbers alone and would still pass if two names changed places in one
  // enumeration; checking a kind by its name on both sides catches that for the kinds named.
  EXPECT_EQ(authentication_error_from_auth_error(static_cast<int>(AuthError::Kind::NoSessions)),
            AuthenticationError::NoSessions);
  EXPECT_EQ(authentication_error_from_config_error(static_cast<int>(ConfigError::Kind::AuthConfigError)),
            AuthenticationError::ConfigError);
  EXPECT_EQ(description(AuthenticationError::ParseDigestError), "Invalid Certificate Fingerprint");
  EXPECT_EQ(description(AuthenticationError::GenericError), "Generic Error");
  // 12 is one past the auth kinds in the loop above, so it takes the fallback instead of running
  // on into the config range by number.
  EXPECT_EQ(authentication_error_from_auth_error(12), AuthenticationError::GenericError);
}

TEST(SessionResult, OperationErrorCodes) {
  // With false as the first argument the code is not used: 5 gives 0, and 0 has a text of its own.
  EXPECT_EQ(map_error_code(false, 5), 0u);
  EXPECT_EQ(map_error_label(map_error_code(false, 5)), "May lack permissions");
  // What the viewer shows for another domain's error: the system's words.
  EXPECT_EQ(foreign_error_label("Failed to create file \u201c/d/.s.png.X1Y2Z3\u201d: No space left on device"),
            "No space left on device");
  // Without a colon there is nothing to cut, so the whole text stays.
  EXPECT_EQ(foreign_error_label("Timeout was reached"), "Timeout was reached");
  // The line break and the full stop at the end are removed, leaving bare words like those of the
  // other labels.
  EXPECT_EQ(foreign_error_label("Socket I/O timed out.\n"), "Socket I/O timed out");
  // An empty message would leave the viewer with nothing to show, so the generic text takes its
  // place.
  EXPECT_EQ(foreign_error_label(""), "Generic Error");
  // Nothing follows the separator, so cutting there would give an empty label; the text is kept
  // and loses just the space at its end.
  EXPECT_EQ(foreign_error_label("trailing: "), "trailing:");
  EXPECT_EQ(map_error_code(true, 9), 1u);
  // The result is unsigned, so a negative code must be caught before it turns into a huge number;
  // -1 ends up at 1, the same as the unmapped 9, while 6 below passes through.
  EXPECT_EQ(map_error_code(true, -1), 1u);
  EXPECT_EQ(map_error_code(true, 6), 6u);
  EXPECT_EQ(map_error_label(6), "Resource Not Found");
  EXPECT_EQ(map_error_label(8), "Operation Timed Out");
  // A code without a text, here 40, gets the generic one, so a label can be asked for without
  // checking the range first.
  EXPECT_EQ(map_error_label(40), "Generic Error");
}

// Authenticating, Connecting and Configuring share id 4, so going from one to the next does not
// change the id, although the state itself is a different one. Code that compares ids sees the
// whole of loading as one step.
TEST(WindowState, FlowIdsAndDerivedMembers) {
  // Shared, because the prompt in the table holds the credentials by pointer.
  auto credentials = std::make_shared<Credentials>("u", "p");
  struct Case {
    FlowState state;
    int id;
    bool loading;
  };
  const Case cases[] = {
      {flow::Start{}, 0, false},
      {flow::AuthenticationPrompt{"h", credentials, true, nullptr}, 1, false},
      {flow::CertificatePrompt{"h", {}, {}, nullptr, {}}, 2, false},
      {flow::SessionPrompt{"h", {"a"}, nullptr}, 3, false},
      {flow::Authenticating{"h"}, 4, true},
      {flow::Connecting{"h"}, 4, true},
      {flow::Configuring{"h"}, 4, true},
      {flow::Connected{"h"}, 5, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.state.id(), c.id) << c.state.name();
    EXPECT_EQ(c.state.is_loading(), c.loading) << c.state.name();
    // Id 5 belongs to Connected alone in this table, so the id can serve as the expected answer
    // here and in the next check.
    EXPECT_EQ(c.state.is_connected(), c.id == 5) << c.state.name();
    // The other states apart from Start carry the host "h" as well, yet give nullopt: a host
    // counts as connected only in the Connected state.
    EXPECT_EQ(c.state.connected_host(), c.id == 5 ? std::optional<std::string>("h") : std::nullopt);
  }
}

// Time moves only through loop.advance, so a duration can be checked to the millisecond and a
// minute passes at once. The parts share one state and run in order: each starts from what the
// part before left, and announcements keeps adding up, which is why later parts compare with a
// saved count.
TEST(WindowState, BannersLeaveAfterTheirKindsDuration) {
  ManualMainLoop loop;
  auto state = WindowState::create(loop, nullptr);
  int announcements = 0;
  // A tracker reports one change, so the callback registers itself again to hear the next. It
  // needs a named std::function for that, since a lambda cannot refer to itself, and it must stay
  // in scope for as long as the state may announce.
  std::function<void()> count = [&] {
    ++announcements;
    (void)state->banner().track(count);
  };
  (void)state->banner().track(count);

  // Kept in a variable because a copy equals its original while a newly built banner does not; it
  // is set again at the end of the test.
  Banner info(Banner::Kind::Info, "i", "m");
  state->set_banner(info);
  loop.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(state->banner().get());
  // 1999 + 1 = 2000 ms, the full time of an Info banner: it was still there one millisecond
  // earlier.
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(state->banner().get());

  // A later banner is not removed by the earlier one's timer.
  state->set_banner(Banner(Banner::Kind::Info, "i", "first"));
  loop.advance(std::chrono::milliseconds(1000));
  Banner error(Banner::Kind::Error, "e", "second");
  state->set_banner(error);
  // 1000 + 1500 = 2500 ms after the first banner was set, so its removal, due at 2000 ms, has come
  // up while the second was showing. The removal must look at which banner is there before it
  // clears anything.
  loop.advance(std::chrono::milliseconds(1500));
  // Asserted, not just expected, because the next line reads through the optional, which must not
  // be empty.
  ASSERT_TRUE(state->banner().get());
  EXPECT_EQ(state->banner().get()->message, "second");
  // 1500 + 2500 = 4000 ms after the Error banner was set; it stays longer than an Info banner but
  // is gone by now.
  loop.advance(std::chrono::milliseconds(2500));
  EXPECT_FALSE(state->banner().get());

  // The same banner set again a second later announces nothing and still
  // goes when the first assignment's time is up; the second removal then
  // finds nothing to do.
  Banner again(Banner::Kind::Info, "i", "again");
  state->set_banner(again);
  loop.advance(std::chrono::milliseconds(1000));
  int before_again = announcements;
  state->set_banner(again);
  EXPECT_EQ(announcements, before_again);
  // 1000 + 1000 = 2000 ms after the first assignment and 1000 ms after the second. Setting an
  // equal banner does not prolong it.
  loop.advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(state->banner().get()) << "gone 2 s after it was first set";
  // The time of the second assignment's removal passes too, with no banner left to take away.
  loop.advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(state->banner().get());
  // No timer is left waiting, neither from the repeated banner nor from those before it.
  EXPECT_EQ(loop.pending_timers(), 0u);

  // Critical stays; an equal banner (same id) announces nothing.
  Banner critical(Banner::Kind::Critical, "c", "stays");
  state->set_banner(critical);
  int before = announcements;
  state->set_banner(critical);
  EXPECT_EQ(announcements, before);
  // Far beyond the 2 s and 4 s by which the Info and Error banners were gone, so this kind has no
  // removal of its own.
  loop.advance(std::chrono::seconds(60));
  EXPECT_TRUE(state->banner().get());
  // Two banners with the same texts differ.
  EXPECT_NE(Banner(Banner::Kind::Info, "i", "m"), Banner(Banner::Kind::Info, "i", "m"));

  // A pending removal does not keep the state alive.
  std::weak_ptr<WindowState> weak = state;
  // Leaves a removal waiting in the loop while the only shared pointer to the state is dropped. If
  // the timer held a strong reference, the state would live on until the banner's time was up and
  // weak would not have expired.
  state->set_banner(info);
  state.reset();
  EXPECT_TRUE(weak.expired());
  // Goes past the 2 s at which the removal was due; it must cope with a state that no longer
  // exists.
  loop.advance(std::chrono::seconds(5));
}

// On GLib's loop, where dropping a timer's handle stops it: the same banner
// set again a second later still goes 2 s after it was first set.
TEST(WindowState, TheSameBannerSetAgainGoesOnTheFirstAssignmentsTime) {
  // A context of its own keeps other sources on the default context out of the timing. The inner
  // block ends the state and the loop before the test gives up its reference to the context.
  GMainContext *context = g_main_context_new();
  {
    GlibMainLoop loop(context);
    auto state = WindowState::create(loop, nullptr);
    // Taken before the banner is set, so the banner is never older than the time measured from
    // here.
    const auto start = std::chrono::steady_clock::now();
    // Runs the loop in real time. FALSE keeps an iteration from blocking when nothing is ready, so
    // the clock is looked at again and again and the wait ends on time even with no event.
    auto run_until = [&](std::chrono::milliseconds since_start) {
      while (std::chrono::steady_clock::now() - start < since_start) g_main_context_iteration(context, FALSE);
    };
    Banner again(Banner::Kind::Info, "i", "again");
    state->set_banner(again);
    run_until(std::chrono::milliseconds(1000));
    state->set_banner(again);
    // 100 ms before the first assignment's time is up: setting the banner again must not have
    // removed it early.
    run_until(std::chrono::milliseconds(1900));
    EXPECT_TRUE(state->banner().get());
    // 2300 ms lies between the two possible ends, 2000 ms from the first assignment and 3000 ms
    // from the second, with room on both sides for a slow machine.
    run_until(std::chrono::milliseconds(2300));
    EXPECT_FALSE(state->banner().get()) << "gone 2 s after it was first set, not 2 s after the second";
  }
  g_main_context_unref(context);
}

// Unlike a banner, a flow state is announced even when it equals the one before: setting Start
// twice counts as two changes. An observer must therefore not take a notice to mean that the state
// is a different one.
TEST(WindowState, FlowAnnouncesEveryAssignment) {
  ManualMainLoop loop;
  auto state = WindowState::create(loop, nullptr);
  int changes = 0;
  // Registers itself again on each change; otherwise the second assignment would go uncounted and
  // changes would stop at 1.
  std::function<void()> count = [&] {
    ++changes;
    (void)state->flow().track(count);
  };
  (void)state->flow().track(count);
  state->set_flow(flow::Start{});
  state->set_flow(flow::Start{});
  EXPECT_EQ(changes, 2);
  state->url_text.set("a");
  // Setting the same text again leaves the value as it was; whether it is announced is not checked
  // here.
  state->url_text.set("a");
  EXPECT_EQ(state->url_text.get(), "a");
}

}  // namespace
}  // namespace zul::viewer
