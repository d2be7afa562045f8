/*
 * Checks how QUIC transport parameters are encoded, decoded and validated, mostly against byte
 * strings written as hex. Two helpers carry most of it: decode() turns hex into a parameter set
 * for the client or server form, and fails() returns the error text of input that must be refused.
 * On the wire a parameter is a varint ID, a varint length and a body, and the examples follow that
 * layout. The last tests leave the wire format and check value conversions, limits and the
 * comparison of connection IDs with the expected ones.
 */
#include <gtest/gtest.h>

#include "quic/transport_parameters.h"
#include "test_util.h"

namespace quic {
namespace {

using test::hex;
using test::to_hex;
namespace tp = transport::parameters;
using Form = TransportParametersForm;

// Sixteen bytes, the fixed length of a stateless reset token. kPreferred is built from it during
// static initialisation, so it has to be defined first.
const std::string kToken = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";
// preferred_address: 192.0.2.1:443, no IPv6 part, a 4-byte connection ID, a token.
const std::string kPreferred = [] {
  // ID 0d, then length 2d, which is 45: 4 + 2 for IPv4 and port, 16 + 2 for IPv6 and port, 1 + 4
  // for the connection ID and 16 for the token. 01 bb is port 443.
  std::string s = "0d 2d c0 00 02 01 01 bb";
  // The IPv6 address and port, all zero, which the decoder reads as no IPv6 address.
  for (int i = 0; i < 18; ++i) s += " 00";
  return s + " 04 0a 0b 0c 0d " + kToken;
}();

Result<TransportParameters, DecoderError> decode(Form f, const std::string &h) {
  auto b = hex(h);
  return TransportParameters::decode_parameters(f, b);
}

// Returns an empty text if the input was accepted after all, so the caller's comparison fails too
// and no error is read from a good result.
std::string fails(Form f, const std::string &h) {
  auto r = decode(f, h);
  EXPECT_TRUE(r.is_err()) << h;
  return r.is_err() ? r.error().display() : "";
}

TEST(TransportParameters, DefaultsEncodeToNothing) {
  // A parameter at its default is left out, so an untouched set takes no bytes, and decoding no
  // bytes must bring the same defaults back.
  EXPECT_TRUE(TransportParameters::client().encode_to_vec().empty());
  EXPECT_TRUE(TransportParameters::server().encode_to_vec().empty());
  auto d = decode(Form::Server, "").value();
  EXPECT_EQ(d.max_udp_payload_size, 65527u);
  EXPECT_EQ(d.ack_delay_exponent, 3);
  EXPECT_EQ(d.max_ack_delay, 25u);
  EXPECT_EQ(d.active_connection_id_limit, 2u);
  EXPECT_FALSE(d.migration_disabled);
}

TEST(TransportParameters, ClientExampleBytes) {
  auto p = TransportParameters::client();
  p.max_idle_timeout = 30000;
  p.initial_max_data = 1048576;
  // 30000 is 0x7530 and above 16383, the two-byte varint limit, so it takes four bytes with the
  // top bits 10: 80 00 75 30. 1048576 is 0x100000 and becomes 80 10 00 00.
  EXPECT_EQ(to_hex(p.encode_to_vec()), "01 04 80 00 75 30 04 04 80 10 00 00");
}

// One example per parameter: decoded, then encoded back byte for byte.
TEST(TransportParameters, EveryParameterRoundTrips) {
  const std::string token = kToken;
  // The values must differ from the defaults, or the encoder would drop them and the round trip
  // would fail. An example with several parameters lists them in the order the encoder writes.
  struct Example {
    Form form;
    std::string bytes;
  } examples[] = {
      {Form::Client, "01 02 40 64"},                                   // max_idle_timeout 100
      {Form::Client, "03 02 44 b0"},                                   // max_udp_payload_size 1200
      {Form::Client, "04 01 0a"},                                      // initial_max_data
      {Form::Client, "05 01 0b"},                                      // initial_max_stream_data_bidi_local
      {Form::Client, "06 01 0c"},                                      // initial_max_stream_data_bidi_remote
      {Form::Client, "07 01 0d"},                                      // initial_max_stream_data_uni
      {Form::Client, "08 01 10"},                                      // initial_max_streams_bidi
      {Form::Client, "09 01 11"},                                      // initial_max_streams_uni
      {Form::Client, "20 02 44 b0"},                                   // max_datagram_frame_size
      {Form::Client, "0a 01 14"},                                      // ack_delay_exponent 20
      {Form::Client, "0b 02 40 64"},                                   // max_ack_delay 100
      {Form::Client, "0c 00"},                                         // disable_active_migration
      {Form::Client, "0e 01 08"},                                      // active_connection_id_limit
      {Form::Server, "00 08 01 02 03 04 05 06 07 08"},                 // original_destination_connection_id
      {Form::Server, "02 10 " + token},                                // stateless_reset_token
      {Form::Server, kPreferred},                                       // preferred_address, IPv4 only
      {Form::Client, "0f 00"},                                         // initial_source_connection_id, empty
      {Form::Client, "0f 04 01 02 03 04"},
      {Form::Server, "10 04 01 02 03 04"},                             // retry_source_connection_id
      {Form::Client, "80 dc 00 00 01 00"},                             // dc_supported_versions [0]
      {Form::Client, "80 dc 00 02 00"},                                // mtu_probing_complete_support
      {Form::Server, "01 02 40 64 0f 02 aa bb 10 04 01 02 03 04"},
  };
  for (auto &ex : examples) {
    SCOPED_TRACE(ex.bytes);
    auto r = decode(ex.form, ex.bytes);
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    // Passing the example through hex() and back evens out the spacing, so the comparison is about
    // bytes alone.
    EXPECT_EQ(to_hex(r.value().encode_to_vec()), to_hex(hex(ex.bytes)));
  }
}

TEST(TransportParameters, DecodedValues) {
  auto p = decode(Form::Server, kPreferred).value();
  ASSERT_TRUE(p.preferred_address);
  EXPECT_EQ(p.preferred_address->ipv4->display(), "192.0.2.1:443");
  // The 18 zero bytes must come out as an absent address, not as address zero with port 0.
  EXPECT_FALSE(p.preferred_address->ipv6);
  auto v = p.event_view();
  ASSERT_TRUE(v.preferred_address);
  EXPECT_EQ(v.preferred_address->ipv4_port, 443);
  EXPECT_EQ(v.preferred_address->connection_id.size(), 4u);

  // The parameters are deliberately not in ID order, which a decoder has to accept. The timeout 80
  // 00 75 30 is 30000 ms, hence 30 seconds, and 0b 01 0a is an ack delay of 10 ms.
  auto c = decode(Form::Client, "0c 00 80 dc 00 02 00 01 04 80 00 75 30 0b 01 0a").value();
  auto cv = c.event_view();
  // The wire flag disables migration, while the view reports support for it, so its presence turns
  // into false.
  EXPECT_FALSE(cv.migration_support);
  EXPECT_TRUE(cv.mtu_probing_complete_support);
  EXPECT_EQ(cv.max_idle_timeout, Duration::from_secs(30));
  EXPECT_EQ(cv.max_ack_delay, Duration::from_millis(10));
}

TEST(TransportParameters, BoundsAndTexts) {
  // 44 af is the two-byte varint 1199, one below the minimum. The next two lines do the same at
  // the top: ff f8 is 65528 and refused, ff f7 is 65527 and accepted.
  EXPECT_EQ(fails(Form::Client, "03 02 44 af"), "max_udp_payload_size should be within 1200 and 65527 bytes");
  EXPECT_EQ(fails(Form::Client, "03 04 80 00 ff f8"), "max_udp_payload_size should be within 1200 and 65527 bytes");
  EXPECT_TRUE(decode(Form::Client, "03 04 80 00 ff f7").is_ok());
  EXPECT_EQ(fails(Form::Client, "0a 01 15"), "ack_delay_exponent cannot be greater than 20");
  // The exponent is one plain byte. As a varint, 40 03 would be the valid value 3; here the second
  // byte is left over, and that is reported rather than 0x40 being above 20.
  EXPECT_EQ(fails(Form::Client, "0a 02 40 03"), "unexpected bytes: 1");
  EXPECT_EQ(fails(Form::Client, "0a 00"), "unexpected eof: 1");
  // The prefix 80 announces a four-byte varint but the body has two. The number in this message is
  // the count needed, not the count missing.
  EXPECT_EQ(fails(Form::Client, "0b 02 80 01"), "unexpected eof: 4");
  // 80 00 40 01 is 16385, one above the limit; 80 00 40 00 in the next check is 16384 and still
  // allowed.
  EXPECT_EQ(fails(Form::Client, "0b 04 80 00 40 01"), "max_ack_delay cannot be greater than 2^14");
  EXPECT_TRUE(decode(Form::Client, "0b 04 80 00 40 00").is_ok());
  EXPECT_EQ(fails(Form::Client, "0e 01 01"), "active_connection_id_limit must be at least 2");
  // The first byte d0 is the eight-byte prefix c0 plus 10, so the value is 2^60 + 1.
  EXPECT_EQ(fails(Form::Client, "08 08 d0 00 00 00 00 00 00 01"), "initial_max_streams_bidi cannot be greater than 2^60");
  EXPECT_EQ(fails(Form::Client, "09 08 d0 00 00 00 00 00 00 01"), "initial_max_streams_uni cannot be greater than 2^60");
  // The length says two bytes but the varint 01 ends after one, so a body must be used up exactly.
  EXPECT_EQ(fails(Form::Client, "04 02 01 02"), "unexpected bytes: 1");
  EXPECT_EQ(fails(Form::Client, "01 02 40 64 01 02 40 64"), "duplicate value for max_idle_timeout");
  EXPECT_EQ(fails(Form::Client, "0c 00 0c 00"), "duplicate value for migration_support");
  EXPECT_EQ(fails(Form::Client, "80 dc 00 00 01 00 80 dc 00 00 01 00"), "duplicate value for dc_supported_versions");
  EXPECT_EQ(fails(Form::Client, "80 dc 00 02 00 80 dc 00 02 00"), "duplicate value for mtu_probing_complete_support");
  EXPECT_EQ(fails(Form::Client, "00 08 01 02 03 04 05 06 07 08"),
            "original_destination_connection_id is not allowed in this context");
  // The body is empty, which would be too short for a token, yet the context error is the one
  // reported: a server-only ID is refused before its body is read.
  EXPECT_EQ(fails(Form::Client, "02 00"), "stateless_reset_token is not allowed in this context");
  EXPECT_EQ(fails(Form::Client, "0d 00"), "preferred_address is not allowed in this context");
  EXPECT_EQ(fails(Form::Client, "10 00"), "retry_source_connection_id is not allowed in this context");
  // One byte under the minimum of each kind: 7 where an InitialId needs 8, then 3 where a LocalId
  // needs 4.
  EXPECT_EQ(fails(Form::Server, "00 07 01 02 03 04 05 06 07"), "invalid InitialId");
  EXPECT_EQ(fails(Form::Server, "10 03 01 02 03"), "invalid LocalId");
  // Length 15 is 21 in decimal, one more than the 20 bytes a connection ID may have.
  std::string id21 = "0f 15";
  for (int i = 0; i < 21; ++i) id21 += " 01";
  EXPECT_EQ(fails(Form::Client, id21), "invalid UnboundedId");
  EXPECT_EQ(fails(Form::Server, "02 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "unexpected eof: 16");
  EXPECT_EQ(fails(Form::Server, "02 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "unexpected bytes: 1");
  // 41 bytes are the full layout with an empty connection ID: 6 + 18 + 1 + 0 + 16. It parses to
  // the end, so the complaint is about the missing addresses.
  std::string zeros41 = "0d 29";
  for (int i = 0; i < 41; ++i) zeros41 += " 00";
  EXPECT_EQ(fails(Form::Server, zeros41), "at least one address needs to be specified");
  // c0 00 00 01 00 00 00 00 is 2^32, the first value that does not fit into 32 bits.
  EXPECT_EQ(fails(Form::Client, "80 dc 00 00 08 c0 00 00 01 00 00 00 00"), "the largest supported version is u32::MAX");
  EXPECT_EQ(fails(Form::Client, "80 dc 00 02 01 00"), "unexpected bytes: 1");
  EXPECT_EQ(fails(Form::Client, "01 05 00"), "unexpected eof: 5");
  // The ID itself is cut short: 80 starts a four-byte varint and two bytes are there.
  EXPECT_EQ(fails(Form::Client, "80 dc"), "unexpected eof: 4");
}

TEST(TransportParameters, UnknownAndDcVersions) {
  EXPECT_TRUE(decode(Form::Client, "1b 03 01 02 03 11 00").is_ok());
  EXPECT_TRUE(decode(Form::Client, "40 f4 00").is_ok());  // reserved 31 * 8 + 27
  // An unknown parameter is skipped by its length, so the length still has to fit the input.
  EXPECT_EQ(fails(Form::Client, "1b 05 01"), "unexpected eof: 5");
  // Five versions are sent and the first four kept; the surplus is dropped without an error.
  auto five = decode(Form::Client, "80 dc 00 00 05 01 02 03 04 05").value();
  EXPECT_EQ(five.dc_supported_versions.len, 4);
  EXPECT_EQ(five.dc_supported_versions.versions[3], 4u);

  std::vector<uint8_t> out;
  // Version 0 is a real entry and gets written, unlike the default, which holds no versions and
  // writes nothing.
  tp::DcSupportedVersions::of({0}).append_to_buffer(out);
  EXPECT_EQ(to_hex(out), "80 dc 00 00 01 00");
  out.clear();
  tp::DcSupportedVersions::default_value().append_to_buffer(out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(tp::DcSupportedVersions::default_value().try_into_codec_value());

  auto client_with = [](std::initializer_list<uint32_t> v) {
    auto p = TransportParameters::client();
    p.dc_supported_versions = tp::DcSupportedVersions::of(v);
    return p.encode_to_vec();
  };
  out.clear();
  // The client offers 3 and 0, and the answer names 0 alone. With just 3 on offer the call still
  // succeeds but appends nothing.
  ASSERT_TRUE(dc::append_dc_versions(client_with({3, 0}), out).is_ok());
  EXPECT_EQ(to_hex(out), "80 dc 00 00 01 00");
  out.clear();
  ASSERT_TRUE(dc::append_dc_versions(client_with({3}), out).is_ok());
  EXPECT_TRUE(out.empty());
  // An ID without a length. The decoder's own text is replaced by the general one, with code 0x08,
  // TRANSPORT_PARAMETER_ERROR.
  auto bad = hex("01");
  auto e = dc::append_dc_versions(bad, out);
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().code.value.value(), 0x08u);
  EXPECT_EQ(e.error().display(), "Invalid transport parameters");
}

TEST(TransportParameters, ValueConversions) {
  EXPECT_TRUE(tp::MaxUdpPayloadSize::try_from_u16(1199).is_err());
  EXPECT_TRUE(tp::MaxUdpPayloadSize::try_from(VarInt::unchecked(65528)).is_err());
  EXPECT_TRUE(tp::MaxUdpPayloadSize::try_from_u16(1200).is_ok());
  EXPECT_TRUE(tp::MaxUdpPayloadSize::try_from_u16(65527).is_ok());
  EXPECT_EQ(tp::MaxAckDelay::try_from(Duration::from_millis(16384)).value(), 16384u);
  EXPECT_STREQ(tp::MaxAckDelay::try_from(Duration::from_millis(16385)).error().text,
               "max_ack_delay cannot be greater than 2^14");
  // 16384.9 ms is cut to whole milliseconds before the check, so it passes as 16384.
  EXPECT_EQ(tp::MaxAckDelay::try_from(Duration::from_micros(16384900)).value(), 16384u);
  EXPECT_STREQ(tp::MaxAckDelay::try_from(Duration::max()).error().text, EXCEEDS_VARINT_TEXT);
  EXPECT_TRUE(tp::InitialMaxStreamsUni::try_from_u64(uint64_t{1} << 60).is_ok());
  EXPECT_STREQ(tp::InitialMaxStreamsUni::try_from_u64((uint64_t{1} << 60) + 1).error().text,
               "initial_max_streams_uni cannot be greater than 2^60");
  // A varint ends at 2^62 - 1, so this value fails as a varint before the 2^60 limit is looked at,
  // hence the other text.
  EXPECT_STREQ(tp::InitialMaxStreamsUni::try_from_u64(uint64_t{1} << 62).error().text, EXCEEDS_VARINT_TEXT);
  uint8_t three[3] = {}, seven[7] = {};
  EXPECT_TRUE(tp::retry_source_connection_id_try_from(three).is_err());
  EXPECT_TRUE(tp::original_destination_connection_id_try_from(seven).is_err());
  EXPECT_TRUE(tp::initial_source_connection_id_try_from({}).is_ok());

  tp::PreferredAddress none;
  EXPECT_STREQ(none.validate().error().text, "at least one address needs to be specified");
  tp::PreferredAddress zero4;
  // A zero address with port 0 counts as unspecified; setting the port to 443 is enough to make it
  // count as given.
  zero4.ipv4 = SocketAddressV4::create({}, 0);
  EXPECT_TRUE(zero4.validate().is_err());
  zero4.ipv4 = SocketAddressV4::create({}, 443);
  EXPECT_TRUE(zero4.validate().is_ok());

  // The smaller timeout wins, except that 0 means no timeout, so then the other side's value
  // applies.
  EXPECT_EQ(tp::MaxIdleTimeout::load_peer(30000, 10000), 10000u);
  EXPECT_EQ(tp::MaxIdleTimeout::load_peer(0, 10000), 10000u);
  EXPECT_EQ(tp::MaxIdleTimeout::load_peer(30000, 0), 30000u);
}

TEST(TransportParameters, FromLimitsAndClientForm) {
  auto p = TransportParameters::from_limits(Form::Client, Limits{});
  // Set on purpose on the client form, where the encoder has to leave it out; the decoder would
  // refuse it in a client's set.
  p.original_destination_connection_id = InitialId::try_from(std::vector<uint8_t>(8, 1)).value();
  auto bytes = p.encode_to_vec();
  // The server-only parameter is never written in a client's set.
  auto back = TransportParameters::decode_parameters(Form::Client, bytes).value();
  EXPECT_FALSE(back.original_destination_connection_id);
  EXPECT_EQ(back.max_idle_timeout, 30000u);
  EXPECT_EQ(back.initial_max_data, 3750000u);
  EXPECT_EQ(back.initial_max_streams_bidi, 100u);
  EXPECT_FALSE(back.event_view().original_destination_connection_id);
}

// The connection IDs a peer's parameters must repeat, one case per rule:
// what each side checks and the reason text it closes with.
TEST(TransportParameters, PeerConnectionIdChecks) {
  const std::vector<uint8_t> peer{1, 2, 3}, odcid{9, 9, 9, 9, 9, 9, 9, 9}, retry{7, 7};
  // Builds a peer's set in which nullopt leaves the parameter out.
  const auto with = [](std::optional<std::vector<uint8_t>> isrc, std::optional<std::vector<uint8_t>> od,
                       std::optional<std::vector<uint8_t>> rs) {
    TransportParameters p = TransportParameters::server();
    if (isrc) p.initial_source_connection_id = UnboundedId::try_from(*isrc).value();
    if (od) p.original_destination_connection_id = InitialId::try_from(*od).value();
    if (rs) p.retry_source_connection_id = LocalId::try_from(*rs).value();
    return p;
  };
  struct Case {
    const char *what;
    bool client, after_retry;
    TransportParameters tp;
    const char *fails;  // nullptr: accepted
  };
  // The right ID plus a trailing zero, which a comparison of just the shared prefix would accept.
  const std::vector<uint8_t> longer{1, 2, 3, 0};
  const Case cases[] = {
      {"client, all match", true, false, with(peer, odcid, std::nullopt), nullptr},
      {"client after a Retry, all match", true, true, with(peer, odcid, retry), nullptr},
      {"server: only the source ID", false, false, with(peer, std::nullopt, std::nullopt), nullptr},
      {"no source ID", false, false, with(std::nullopt, std::nullopt, std::nullopt),
       "missing initial_source_connection_id"},
      {"source ID one byte longer", false, false, with(longer, std::nullopt, std::nullopt),
       "initial_source_connection_id mismatch"},
      {"no original destination", true, false, with(peer, std::nullopt, std::nullopt),
       "missing original_destination_connection_id"},
      {"another original destination", true, false, with(peer, retry, std::nullopt),
       "original_destination_connection_id mismatch"},
      {"Retry source without a Retry", true, false, with(peer, odcid, retry),
       "retry_source_connection_id transport parameter present when no Retry packet was received"},
      {"no Retry source after a Retry", true, true, with(peer, odcid, std::nullopt),
       "retry_source_connection_id transport parameter absent after receiving a Retry packet from the server"},
      {"another Retry source", true, true, with(peer, odcid, peer), "retry_source_connection_id mismatch"},
  };
  for (const Case &c : cases) {
    // client is the checking side. The expected IDs are views of the vectors above, which outlive
    // each use, and the Retry ID is set just for the cases that follow a Retry.
    tp::ExpectedPeerIds e{c.client, peer, odcid, std::nullopt};
    if (c.after_retry) e.retry_source = Bytes(retry);
    const auto why = tp::check_peer_ids(c.tp, e);
    // No value means accepted; otherwise the value is the reason text.
    if (!c.fails) {
      EXPECT_FALSE(why.has_value()) << c.what << ": " << *why;
    } else {
      ASSERT_TRUE(why.has_value()) << c.what;
      EXPECT_STREQ(*why, c.fails) << c.what;
    }
  }
}

}  // namespace
}  // namespace quic
