// Card-type identification against the scripted service: the two SELECT
// probes, their failures and the release order, and the ATR-cache update
// on a main loop.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>

#include "pcsc/scard_winpnp.hpp"
#include "scripted_pcsc.hpp"

namespace {

namespace sc = zul::features::smartcard;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using CardType = sc::SCardWindowsPnpCardType;

// Whole log entries as the scripted service records them: card handle 4097, then the command in
// hex. In both, the length byte 09 matches the nine identifier bytes after it. Changing a command
// in the probe means changing its string here.
constexpr const char *kWinpnpTestPiv = "transmit 4097 2 - 00A4040009A00000030800001000";
constexpr const char *kWinpnpTestGids = "transmit 4097 2 - 00A4040009A00000039742544659";

// One scripted run: the answers are played back in order, one per transmitted command, and
// transmits says how many commands the probe may send before it settles on a type.
struct WinpnpCase {
  const char *name;
  std::vector<sc::ByteVec> answers;
  bool is_type;
  CardType type;
  const char *failure;
  std::size_t transmits;
};

// PIV is tried first, and GIDS only if PIV is not accepted. Both 90 00 and 61 xx count as
// acceptance. The status is the last two bytes of an answer, so 01 90 00 is a success with one
// data byte in front, while a lone 90 is too short to hold a status and counts as a refusal.
TEST(SmartcardWinpnp, ProbeOutcomes) {
  const WinpnpCase cases[] = {
      {"PIV 90 00", {{0x90, 0x00}}, true, CardType::Piv, "", 1},
      {"PIV 61 10", {{0x61, 0x10}}, true, CardType::Piv, "", 1},
      {"GIDS", {{0x6A, 0x82}, {0x01, 0x90, 0x00}}, true, CardType::MsGids, "", 2},
      {"neither", {{0x6A, 0x82}, {0x6A, 0x82}}, true, CardType::Unknown, "", 2},
      {"one byte", {{0x90}, {0x90}}, true, CardType::Unknown, "", 2},
  };
  for (const auto &c : cases) {
    auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
    pcsc->answers.assign(c.answers.begin(), c.answers.end());
    auto r = sc::scard_winpnp::identify_card_thread(pcsc, "Reader 0");
    ASSERT_TRUE(r.is_ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.type) << c.name;
    auto calls = pcsc->take_calls();
    // The full sequence is compared, since the order matters: the transaction ends before the card
    // is disconnected, and the card goes before its context is released. 4096 is the context and
    // 4097 the card handle the scripted service gives out.
    std::vector<std::string> want = {"establish 0", "connect 4096 Reader 0 2 3", "begin 4097", "status 4097",
                                     kWinpnpTestPiv};
    if (c.transmits == 2) want.push_back(kWinpnpTestGids);
    want.insert(want.end(), {"end 4097 0", "disconnect 4097 0", "release 4096"});
    EXPECT_EQ(calls, want) << c.name;
  }
}

TEST(SmartcardWinpnp, ShortResponseIsLogged) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  pcsc->answers = {{0x90}, {0x6A, 0x82}};
  EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").value(), CardType::Unknown);
  auto messages = logs.take_messages("ZUL:smartcard");
  EXPECT_THAT(messages, Contains("Buffer is smaller than 2 bytes"));
  // Response bytes are logged in decimal, so the single byte 0x90 shows up as 144.
  EXPECT_THAT(messages, Contains("identifying card: transmitted command, received response [144]"));
  EXPECT_THAT(messages, Contains("Protocol 2"));
}

TEST(SmartcardWinpnp, ProbeFailuresReleaseWhatTheyHold) {
  {
    auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
    pcsc->establish_rv = 0x8010001D;
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(), "Failed to establish context: 0x8010001D");
  }
  {
    auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
    pcsc->connect_rv = sc::rv::kSharingViolation;
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(), "Failed to connect to card: 0x8010000B");
    // No card handle exists after a failed connect, so the log must hold no disconnect, but the
    // context is still released.
    EXPECT_THAT(pcsc->take_calls(), ElementsAre("establish 0", "connect 4096 R 2 3", "release 4096"));
    // The explicit length 3 keeps the embedded NUL and the x behind it. connect_rv is still the
    // sharing violation, so the different code shows that such a name is refused, not cut down to
    // R.
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, std::string("R\0x", 3)).error(),
              "Failed to connect to card: 0x80100011");
  }
  {
    auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
    // The transaction never began, so an end entry must not appear, while the card and the context
    // are both given back.
    pcsc->begin_rv = 0x80100068;
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(),
              "Failed to begin card transaction: 0x80100068");
    EXPECT_THAT(pcsc->take_calls(),
                ElementsAre("establish 0", "connect 4096 R 2 3", "begin 4097", "disconnect 4097 0", "release 4096"));
  }
  // Both protocols are found only after the transaction has begun, so the early return must still
  // end it.
  const std::pair<std::uint32_t, const char *> protocols[] = {{0, "Direct connection (no protocol)"},
                                                              {4, "Transmit raw protocol not supported"}};
  for (auto [protocol, text] : protocols) {
    auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
    pcsc->status_protocol = protocol;
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(), text);
    EXPECT_THAT(pcsc->take_calls(), Contains("end 4097 0"));
  }
  {
    auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
    pcsc->status_rv = 0x80100069;
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(), "Failed to get card status: 0x80100069");
    // One service object serves all three steps, so each scripted failure is reset before the next
    // is set; otherwise the earlier one would hide it. A transmit error stops the probe at the PIV
    // command, unlike an unfavourable answer, which leads on to GIDS.
    pcsc->status_rv = 0;
    pcsc->transmit_rv = 0x80100016;
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(), "PIV command failed: 0x80100016");
    pcsc->transmit_rv = 0;
    pcsc->connect_protocol = 8;  // neither T=0, T=1 nor raw: no transmission
    EXPECT_EQ(sc::scard_winpnp::identify_card_thread(pcsc, "R").error(), "PIV command failed: 0x80100011");
  }
}

// Runs the default main context until `done` holds.
template <class F>
void winpnp_spin(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(SmartcardWinpnp, UpdateProbesEachNewAtrOnce) {
  auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  sc::AtrCache cache;
  std::vector<std::pair<CardType, sc::Atr>> reported;
  auto report = [&](CardType t, const sc::Atr &atr) { reported.emplace_back(t, atr); };

  // The pseudo-reader and an empty reader: nothing to probe.
  auto alive = std::make_shared<int>(0);
  // The token is moved into the call, so this weak pointer tells when the update has dropped its
  // last reference. With nothing to probe, that must have happened by the time the call returns.
  std::weak_ptr<int> watch = alive;
  sc::update_atr_cache(cache, pcsc, {{"\\\\?PnP?\\Notification", 0, 0, {}}, {"Empty", 0, 0, {}}}, report,
                       std::move(alive));
  EXPECT_TRUE(watch.expired());
  EXPECT_THAT(pcsc->take_calls(), IsEmpty());

  // Two readers whose cards share an ATR are both probed.
  pcsc->answers = {{0x90, 0x00}, {0x90, 0x00}};
  alive = std::make_shared<int>(0);
  watch = alive;
  const sc::Atr atr = {0x3B, 0x00};
  sc::update_atr_cache(cache, pcsc, {{"A", 0, 0, atr}, {"B", 0, 0, atr}}, report, std::move(alive));
  // The main context has not run since the call, so the results are still outstanding and the
  // token must be held until they are delivered.
  EXPECT_FALSE(watch.expired());
  winpnp_spin([&] { return reported.size() == 2; });
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(reported[0], std::make_pair(CardType::Piv, atr));
  // Entries are keyed by ATR, so the two probes share one. The duplicate check therefore works
  // between updates, not between readers of the same update.
  EXPECT_EQ(cache.size(), 1u);

  // Reported again: skipped; after a cleanup probed again.
  pcsc->take_calls();
  // The ATR is known from the update before, so not even a context is established. The log was
  // emptied just above to make that visible.
  sc::update_atr_cache(cache, pcsc, {{"A", 0, 0, atr}}, report);
  EXPECT_THAT(pcsc->take_calls(), IsEmpty());
  cache.clear();
  // PIV is refused and GIDS accepted this time. The new type in the third report proves that the
  // card was really probed again and not answered from old data.
  pcsc->answers = {{0x6A, 0x82}, {0x90, 0x00}};
  sc::update_atr_cache(cache, pcsc, {{"A", 0, 0, atr}}, report);
  winpnp_spin([&] { return reported.size() == 3; });
  EXPECT_EQ(reported[2].first, CardType::MsGids);
}

TEST(SmartcardWinpnp, ManyCardsDeliverEveryResult) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  auto pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  sc::AtrCache cache;
  std::vector<sc::ReaderState> states;
  // Fourteen different ATRs, so no two cards share a cache entry and each one needs its own probe.
  for (std::uint8_t i = 0; i < 14; ++i) states.push_back({"R" + std::to_string(i), 0, 0, {0x3B, i}});
  int reported = 0;
  // The service is given no answers, so no card is recognized and the callback must stay silent.
  // Such cards still enter the cache, which spares them another probe.
  sc::update_atr_cache(cache, pcsc, states, [&](CardType, const sc::Atr &) { ++reported; });
  auto seen = [&] {
    std::size_t n = 0;
    for (const auto &r : logs.records())
      if (r.message == "Card not recognized") ++n;
    return n;
  };
  // With no callback to count, the log message is the only sign of completion. The spin blocks
  // while the main context is idle, so a lost result shows up as a hang, not as a failed
  // expectation.
  winpnp_spin([&] { return seen() == 14; });
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(cache.size(), 14u);
}

}  // namespace
