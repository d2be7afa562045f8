// WukNetworkStream facts over a scripted network stream: round-trip time
// conversion, the order of the peer's certificate chain and the
// certificates GIO cannot read.
#include <gtest/gtest.h>
#include <wuk/wuk-network-stream.h>

#include <cstring>
#include <span>
#include <vector>

#include "wuk/capi/certificates.hpp"
#include "wuk/capi/network_stream.hpp"
#include "wuk/tls/identity.h"

namespace wuk::capi {
namespace {

using transport::EndToEndRtt;

// Only what the facts read; every stream operation is refused.
class ScriptedStream final : public transport::NetworkStream {
 public:
  // The tests fill in rtt and chain before wrap() takes ownership of the stream. The getters below
  // return copies of them, so what a fact reads is fixed by the time the C object exists.
  EndToEndRtt rtt;
  std::optional<tls::CertificateChain> chain;
  // Mutable because features() is const in the interface yet returns a non-const reference.
  mutable transport::Features features_{nullptr, {}, {}};

  // The three message operations fail at once instead of waiting, so a fact that touched the
  // message path by mistake would get an error and not hang the test.
  rt::Task<Result<wire::ApplicationMessage, transport::StreamError>> read_message() const override {
    co_return err(transport::StreamError::interrupted("scripted"));
  }
  rt::Task<Result<Ok, transport::StreamError>> write_message(wire::ApplicationMessage) const override {
    co_return err(transport::StreamError::interrupted("scripted"));
  }
  Result<Ok, transport::TryWriteStreamError> try_write_message(wire::ApplicationMessage) const override {
    return err(transport::TryWriteStreamError(transport::TryWriteStreamError::Ended{}));
  }
  std::size_t write_capacity() const override { return 0; }
  rt::Task<void> close() const override { co_return; }
  rt::Task<transport::StreamError> closed() const override { co_return transport::StreamError::interrupted("x"); }
  std::optional<std::string> name() const override { return std::nullopt; }
  void set_name(std::string_view) override {}
  void mark_peer_as_trusted() const override {}
  transport::Capabilities capabilities() const override { return {}; }
  std::optional<tls::CertificateChain> peer_certificates() const override { return chain; }
  void set_num_intermediate_hops(std::uint16_t) const override {}
  EndToEndRtt end_to_end_rtt() const override { return rtt; }
  std::string debug_text() const override { return "ScriptedStream"; }
  transport::Features &features() const override { return features_; }
};

// Builds a self-signed identity valid for one day from now and keeps just its end-entity
// certificate. Different names give certificates with different digests, which is what lets the
// tests tell leaf, first and second apart. A name that does not parse, or a failed build step,
// ends in value().
tls::Certificate certificate_for(const char *name) {
  return tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse(name).value()})
      .with_not_before_now_utc()
      .with_offset_days(1)
      .value()
      .build()
      .chain()
      .end_entity();
}

// Takes ownership of the scripted stream and puts it in the QUIC variant of DynNetworkStream, with
// empty connection facts. The caller owns the returned GObject and releases it with
// g_object_unref.
WukNetworkStream *wrap(std::unique_ptr<ScriptedStream> s) {
  return network_stream_from(transport::DynNetworkStream::quic(std::move(s)), {});
}

TEST(NetworkStreamFacts, RoundTripTimeInWholeMilliseconds) {
  // One row for each kind and expected output. 1999900 ns is 1.9999 ms and must give 1, so the
  // conversion truncates and does not round. Three seconds give 3000, and the largest duration
  // gives G_MAXUINT64 instead of a wrapped number. The rows without a value expect 77, the number
  // the loop stores beforehand.
  struct Case {
    EndToEndRtt rtt;
    WukEndToEndRtt kind;
    guint64 msec;
  } cases[] = {
      {{EndToEndRtt::Kind::Available, wire::Duration::from_nanos(1999900)}, WUK_END_TO_END_RTT_AVAILABLE, 1},
      {{EndToEndRtt::Kind::Available, wire::Duration::from_secs(3)}, WUK_END_TO_END_RTT_AVAILABLE, 3000},
      {{EndToEndRtt::Kind::Available, wire::Duration::max()}, WUK_END_TO_END_RTT_AVAILABLE, G_MAXUINT64},
      {{EndToEndRtt::Kind::Pending, {}}, WUK_END_TO_END_RTT_PENDING, 77},
      {{EndToEndRtt::Kind::Unsupported, {}}, WUK_END_TO_END_RTT_UNSUPPORTED, 77},
      {{EndToEndRtt::Kind::Undetermined, {}}, WUK_END_TO_END_RTT_UNDETERMINED, 77},
  };
  for (const auto &c : cases) {
    auto s = std::make_unique<ScriptedStream>();
    s->rtt = c.rtt;
    WukNetworkStream *ns = wrap(std::move(s));
    // Reset to 77 in each round: for the pending, unsupported and undetermined kinds the getter
    // must leave the caller's variable untouched, and a leftover value from an earlier row would
    // blur that.
    guint64 msec = 77;
    EXPECT_EQ(wuk_network_stream_end_to_end_rtt(ns, &msec), c.kind);
    EXPECT_EQ(msec, c.msec);
    g_object_unref(ns);
  }
}

TEST(NetworkStreamFacts, CertificatesInChainOrder) {
  const tls::Certificate leaf = certificate_for("leaf.test");
  const tls::Certificate first = certificate_for("first.test");
  const tls::Certificate second = certificate_for("second.test");
  auto s = std::make_unique<ScriptedStream>();
  // The leaf is passed apart from the intermediates, and the vector's order is the order the C
  // list has to keep.
  s->chain.emplace(leaf, std::vector<tls::Certificate>{first, second});
  WukNetworkStream *ns = wrap(std::move(s));
  // Hashes the DER that GIO holds, so that it can be compared with the digest of the certificate
  // put into the chain. g_object_get hands over a reference to the byte array, and the span only
  // borrows from it, so the unref must come after the digest is computed.
  auto digest_of = [](GTlsCertificate *c) {
    GByteArray *der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    auto d = tls::Digest::compute(std::span<const std::uint8_t>(der->data, der->len));
    g_byte_array_unref(der);
    return d;
  };
  // The getter gives the caller a reference of its own, which is dropped once the digest has been
  // compared.
  GTlsCertificate *end_entity = wuk_network_stream_peer_end_entity_certificate(ns);
  ASSERT_NE(end_entity, nullptr);
  EXPECT_EQ(digest_of(end_entity), leaf.digest());
  g_object_unref(end_entity);
  GList *list = wuk_network_stream_peer_intermediates_certificates(ns);
  // Must be fatal: the lines below follow list->data and list->next, which do not exist in a
  // shorter list.
  ASSERT_EQ(g_list_length(list), 2u);
  EXPECT_EQ(digest_of(G_TLS_CERTIFICATE(list->data)), first.digest());
  EXPECT_EQ(digest_of(G_TLS_CERTIFICATE(list->next->data)), second.digest());
  // The caller owns both the list cells and the certificates in them, so g_list_free alone would
  // leak the certificates.
  g_list_free_full(list, g_object_unref);
  g_object_unref(ns);

  // A chain of one: an end entity and no intermediates.
  auto single = std::make_unique<ScriptedStream>();
  single->chain.emplace(tls::CertificateChain::single(leaf));
  ns = wrap(std::move(single));
  // NULL is GLib's empty list, so a chain without intermediates leaves nothing to free here.
  EXPECT_EQ(wuk_network_stream_peer_intermediates_certificates(ns), nullptr);
  g_object_unref(ns);
}

// The peer's certificates as C callers get them, each read by GIO from its
// DER: one that cannot be read is reported, and the rest still handed over.
TEST(NetworkStreamFacts, CertificatesGioCannotReadAreReportedNotHidden) {
  const tls::Certificate leaf = certificate_for("leaf.test");
  const tls::Certificate first = certificate_for("first.test");
  const tls::Certificate second = certificate_for("second.test");
  // The first half of a valid certificate: its start still looks like DER, but the data ends
  // before the encoded length is reached. The span borrows from first, which therefore has to
  // outlive the cases.
  const std::span<const std::uint8_t> truncated = first.der().first(first.der().size() / 2);
  const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x07, 'n', 'o', 't', 'a', 'c', 'e', 'r', 't'};
  // Takes a gpointer because it is also applied to the untyped data of list cells.
  auto digest_of = [](gpointer c) {
    GByteArray *der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    auto d = tls::Digest::compute(std::span<const std::uint8_t>(der->data, der->len));
    g_byte_array_unref(der);
    return d;
  };
  // The spans point into the certificates and the garbage vector declared above and own nothing.
  // intermediates_read lists the digests expected to survive, in input order, and
  // intermediates_error is just the start of the message.
  struct Case {
    const char *what;
    std::span<const std::uint8_t> leaf;
    std::vector<std::span<const std::uint8_t>> intermediates;
    bool leaf_read;
    std::vector<tls::Digest> intermediates_read;
    const char *intermediates_error;  // null: none
  };
  // Positions in the message count from 1 and refer to the input list, not to what is left of it.
  // With {truncated, second, truncated} the list holds second alone and the message names 1, 3 of
  // 3. The garbage leaf row shows that the two conversions are independent: its intermediate is
  // read although the leaf is not.
  const Case cases[] = {
      {"a good chain", leaf.der(), {first.der(), second.der()}, true, {first.digest(), second.digest()}, nullptr},
      {"a truncated intermediate", leaf.der(), {truncated, second.der()}, true, {second.digest()},
       "Cannot read the peer's intermediate certificate number 1 of 2 (left out): "},
      {"two of three intermediates truncated", leaf.der(), {truncated, second.der(), truncated}, true,
       {second.digest()}, "Cannot read the peer's intermediate certificate number 1, 3 of 3 (left out): "},
      {"garbage as the leaf", garbage, {first.der()}, false, {first.digest()}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GError *error = nullptr;
    // The second argument is the noun phrase that the error message continues after "Cannot read
    // the ", which is why the expected prefix below repeats it.
    GTlsCertificate *end_entity = gio_certificate_from_der(c.leaf, "peer's end-entity certificate", &error);
    if (c.leaf_read) {
      ASSERT_NE(end_entity, nullptr);
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(digest_of(end_entity), leaf.digest());
      g_object_unref(end_entity);
    } else {
      EXPECT_EQ(end_entity, nullptr);
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE));
      EXPECT_TRUE(g_str_has_prefix(error->message, "Cannot read the peer's end-entity certificate: ")) << error->message;
      // Also sets error back to NULL. The same variable goes into the next call, and GLib requires
      // a GError location to hold NULL on entry.
      g_clear_error(&error);
    }

    // Unlike the usual GLib convention, a set error does not mean an empty result here: the
    // readable certificates are returned along with an error about the others. Both have to be
    // looked at, and both have to be freed.
    GList *list = gio_certificates_from_der(c.intermediates, "peer's intermediate certificate", &error);
    std::vector<tls::Digest> read;
    for (GList *l = list; l != nullptr; l = l->next) read.push_back(digest_of(l->data));
    g_list_free_full(list, g_object_unref);
    EXPECT_EQ(read, c.intermediates_read);
    if (c.intermediates_error == nullptr) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE));
      EXPECT_TRUE(g_str_has_prefix(error->message, c.intermediates_error)) << error->message;
      // A message equal to the prefix would pass the check above, so the length proves that a
      // reason was appended.
      EXPECT_GT(std::strlen(error->message), std::strlen(c.intermediates_error));  // GIO's reason follows
    }
    g_clear_error(&error);
    // The getters without an error take no GError pointer at all.
    list = gio_certificates_from_der(c.intermediates, "peer's intermediate certificate", nullptr);
    // Without a place for the error the same certificates must come back; the unreadable ones are
    // left out as before.
    EXPECT_EQ(g_list_length(list), c.intermediates_read.size());
    g_list_free_full(list, g_object_unref);
  }

  // The network stream's getters, with and without the error, over a chain
  // the TLS layer read (every certificate readable).
  auto s = std::make_unique<ScriptedStream>();
  s->chain.emplace(leaf, std::vector<tls::Certificate>{first, second});
  WukNetworkStream *ns = wrap(std::move(s));
  GError *error = nullptr;
  GTlsCertificate *end_entity = wuk_network_stream_peer_end_entity_certificate_with_error(ns, &error);
  ASSERT_NE(end_entity, nullptr);
  EXPECT_EQ(error, nullptr);
  g_object_unref(end_entity);
  GList *list = wuk_network_stream_peer_intermediates_certificates_with_error(ns, &error);
  EXPECT_EQ(g_list_length(list), 2u);
  EXPECT_EQ(error, nullptr);
  g_list_free_full(list, g_object_unref);
  g_object_unref(ns);
  // No chain: NULL and no error.
  ns = wrap(std::make_unique<ScriptedStream>());
  // The variable error is still NULL from the calls above, so one check after both getters shows
  // that neither treated a missing chain as a failure.
  EXPECT_EQ(wuk_network_stream_peer_end_entity_certificate_with_error(ns, &error), nullptr);
  EXPECT_EQ(wuk_network_stream_peer_intermediates_certificates_with_error(ns, &error), nullptr);
  EXPECT_EQ(error, nullptr);
  g_object_unref(ns);
}

}  // namespace
}  // namespace wuk::capi
