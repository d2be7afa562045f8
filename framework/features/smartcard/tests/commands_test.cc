// One forwarded call as a worker runs it, against the scripted service:
// unknown ids and undecodable records answer nothing, calls before the
// attach and handles of other applications are refused without a call, the
// TRANSMIT protocols, STATUS and GET_ATTRIB by version, the data cache.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/scard_commands.hpp"
#include "scripted_pcsc.hpp"

namespace {

namespace sc = zul::features::smartcard;
using sc::ByteVec;
using sc::testing::ScriptedPcsc;

// Builds a request record field by field. The methods return the same object so that calls chain
// on a temporary. That temporary lives until the end of the full expression, so its b can be
// passed straight to run or ok.
struct CmdReq {
  ByteVec b;
  // Appends four bytes, lowest first: 258 becomes 02 01 00 00.
  CmdReq &u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Handles take eight bytes in a record. The 32-bit value is sign-extended first, so a negative
  // handle fills the upper four bytes with FF.
  CmdReq &handle(std::int32_t h) {
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  CmdReq &zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Writes a fixed 128-byte, zero-padded area, so the fields after a name keep their offsets
  // whatever its length. The name must fit in 128 bytes, because the copy takes its length from
  // the string.
  CmdReq &name(const std::string &s) {
    ByteVec area(128, 0);
    std::copy(s.begin(), s.end(), area.begin());
    b.insert(b.end(), area.begin(), area.end());
    return *this;
  }
  CmdReq &raw(const ByteVec &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// Inverse of CmdReq::u32 at a byte offset. There is no bounds check: the reply must hold at least
// at + 4 bytes.
std::uint32_t cmd_u32(const wuk::Bytes &b, std::size_t at) {
  const auto *p = b.data() + at;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// One remote application's environment: its own context map and cache over a scripted service,
// with calls allowed from the start. Only the minor protocol version varies between tests.
struct CmdFixture {
  explicit CmdFixture(std::uint32_t minor = 4) {
    api = std::make_shared<ScriptedPcsc>();
    env.api = api;
    env.version = sc::WireVersion{1, minor};
    env.contexts = std::make_shared<sc::AppContextMap>(api);
    env.cache = std::make_shared<sc::SCardCacheInner>();
    env.calls_allowed = std::make_shared<std::atomic<bool>>(true);
  }
  // Each call runs as process 4242 and, unless told otherwise, on connection 7, so two fixtures
  // differ only in their env.
  wuk::Result<wuk::Bytes, std::string> run(std::uint32_t id, const ByteVec &payload, std::uint32_t connection = 7) {
    return sc::handle_command(env, 4242, connection, id, payload);
  }
  // For requests that must get a reply. A failure is recorded but does not stop the test, and the
  // caller then gets empty bytes.
  wuk::Bytes ok(std::uint32_t id, const ByteVec &payload) {
    auto r = run(id, payload);
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error());
    return r.is_ok() ? r.value() : wuk::Bytes{};
  }
  // ESTABLISH_CONTEXT then CONNECT to "Reader 0": the context and the card.
  std::pair<std::int32_t, std::int32_t> open_card() {
    // The establish record is 16 bytes, a scope of 2 and 12 bytes for the reply to fill: the
    // context is read back at 4 and the result code at 12.
    auto e = ok(1, CmdReq{}.u32(2).zeros(12).b);
    const auto context = static_cast<std::int32_t>(cmd_u32(e, 4));
    // Replies keep the request's layout: 8 for the context, 128 for the name and two 4-byte values
    // put the card at 144 and the result code at 156.
    auto c = ok(4, CmdReq{}.handle(context).name("Reader 0").u32(2).u32(3).zeros(16).b);
    EXPECT_EQ(cmd_u32(c, 156), 0u);
    return {context, static_cast<std::int32_t>(cmd_u32(c, 144))};
  }

  std::shared_ptr<ScriptedPcsc> api;
  sc::CommandEnv env;
};

TEST(SmartcardCommands, UnknownIdsAndBadRecordsAnswerNothing) {
  CmdFixture f;
  for (std::uint32_t id : {14u, 0x802u, 0x804u, 0u, 99u}) {
    // The payload is empty, yet the error names the id: an unknown id is turned down before its
    // record matters.
    auto r = f.run(id, {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error(), "smartcard command '" + std::to_string(id) + "' unrecognized");
  }
  // The record is exactly 16 bytes, so 15 and 17 sit on either side of the accepted size and give
  // different errors.
  auto shorter = f.run(1, ByteVec(15, 0));
  ASSERT_FALSE(shorter.is_ok());
  EXPECT_EQ(shorter.error(), "Failed to decode SCARD_ESTABLISH_CONTEXT: failed to fill whole buffer");
  auto longer = f.run(1, ByteVec(17, 0));
  ASSERT_FALSE(longer.is_ok());
  EXPECT_EQ(longer.error(), "Failed to decode SCARD_ESTABLISH_CONTEXT: unexpected trailing data");
  EXPECT_TRUE(f.api->take_calls().empty());
}

TEST(SmartcardCommands, CallsAndMapUpdates) {
  CmdFixture f;
  f.api->readers = {"Reader 0"};
  // The calls made by open_card are left in the log on purpose; the expected list below begins
  // with them.
  auto [context, card] = f.open_card();
  auto l = f.ok(3, CmdReq{}.handle(context).zeros(8).b);
  EXPECT_EQ(cmd_u32(l, 12), 0u);
  f.api->answers.push_back({0x90, 0x00});
  // After the card come the send protocol, the send length 5 that matches the five raw bytes, the
  // receive protocol and the receive length 258. The four zeros hold the place of the result code
  // at 24.
  auto t = f.ok(9, CmdReq{}.handle(card).u32(2).u32(5).u32(2).u32(258).zeros(4).raw({0x00, 0xA4, 0x04, 0x00, 0x00}).b);
  EXPECT_EQ(cmd_u32(t, 24), 0u);
  // The receive length field now holds the two bytes received instead of 258, and the data follows
  // the 28-byte fixed part, which makes 30 in all.
  EXPECT_EQ(cmd_u32(t, 20), 2u);
  ASSERT_EQ(t.size(), 30u);
  EXPECT_EQ(t.data()[28], 0x90);
  auto d = f.ok(6, CmdReq{}.handle(card).u32(0).zeros(4).b);
  EXPECT_EQ(cmd_u32(d, 12), 0u);
  auto r = f.ok(2, CmdReq{}.handle(context).zeros(4).b);
  EXPECT_EQ(cmd_u32(r, 8), 0u);
  const auto calls = f.api->take_calls();
  const std::vector<std::string> want = {
      "establish 2", fmt::format("connect {} Reader 0 2 3", context), fmt::format("list {}", context),
      fmt::format("transmit {} 2 recv 00A4040000", card), fmt::format("disconnect {} 0", card),
      fmt::format("release {}", context)};
  // Compares the whole log, so an extra call or a changed order fails too.
  EXPECT_EQ(calls, want);
}

// Before the attach (and after detach) decodable requests are answered with
// SCARD_E_NO_SERVICE and the service is never called.
TEST(SmartcardCommands, RefusedBeforeAttach) {
  CmdFixture f;
  f.env.calls_allowed->store(false);
  auto e = f.ok(1, CmdReq{}.u32(2).zeros(12).b);
  EXPECT_EQ(cmd_u32(e, 12), 0x8010001Du);
  // Card 5 was never handed out, but the answer is still SCARD_E_NO_SERVICE and not an invalid
  // handle: the attach check comes before the handle check.
  auto t = f.ok(9, CmdReq{}.handle(5).u32(2).u32(0).u32(2).u32(2).zeros(4).b);
  EXPECT_EQ(cmd_u32(t, 24), 0x8010001Du);
  EXPECT_TRUE(f.api->take_calls().empty());
  // Undecodable records still fail the same way.
  EXPECT_FALSE(f.run(1, ByteVec(15, 0)).is_ok());
}

// All remote applications share one local client: a handle this
// application's map does not hold is refused, with no call.
TEST(SmartcardCommands, ForeignHandlesRefused) {
  CmdFixture mine, theirs;
  theirs.api = mine.api;
  theirs.env.api = mine.api;
  // The map keeps the service it was built with, so it has to be rebuilt on the shared one.
  // Otherwise calls made through it would go to the other script and escape the final check.
  theirs.env.contexts = std::make_shared<sc::AppContextMap>(mine.api);
  auto [context, card] = mine.open_card();
  // Drops the calls of open_card, so that the log checked at the end can only hold calls made by
  // the refused requests.
  mine.api->take_calls();
  struct Row {
    std::uint32_t id;
    ByteVec payload;
    // Offset of the result code in the reply, which differs by command. For STATUS it is 8 + 4 + 4
    // + 264 + 4 = 284.
    std::size_t rv_at;
  };
  const std::vector<Row> rows = {
      {2, CmdReq{}.handle(context).zeros(4).b, 8},
      {3, CmdReq{}.handle(context).zeros(8).b, 12},
      {4, CmdReq{}.handle(context).name("Reader 0").u32(2).u32(3).zeros(16).b, 156},
      {6, CmdReq{}.handle(card).u32(0).zeros(4).b, 12},
      {7, CmdReq{}.handle(card).zeros(4).b, 8},
      {9, CmdReq{}.handle(card).u32(2).u32(0).u32(2).u32(2).zeros(4).b, 24},
      {11, CmdReq{}.handle(card).zeros(4 + 4 + 264 + 4 + 4).b, 8 + 4 + 4 + 264 + 4},
      {15, CmdReq{}.handle(card).u32(0x100).zeros(264).u32(16).zeros(4).b, 8 + 4 + 264 + 4},
  };
  for (const auto &row : rows) {
    auto r = theirs.ok(row.id, row.payload);
    // Must stay an ASSERT ahead of cmd_u32, which would read past the end of a short reply.
    ASSERT_GE(r.size(), row.rv_at + 4) << row.id;
    EXPECT_EQ(cmd_u32(r, row.rv_at), 0x80100003u) << row.id;
  }
  EXPECT_TRUE(mine.api->take_calls().empty());
}

// Handles 1 and 77 are not in the map, yet these commands succeed: they neither look the context
// up nor reach the service.
TEST(SmartcardCommands, AnsweredWithoutTheService) {
  CmdFixture f;
  auto count = f.ok(0x801, CmdReq{}.handle(1).zeros(8).b);
  EXPECT_EQ(cmd_u32(count, 8), 0u);
  EXPECT_EQ(cmd_u32(count, 12), 0u);
  auto type = f.ok(0x803, CmdReq{}.handle(1).name("Any reader").zeros(8).b);
  // The name area ends at 8 + 128 = 136, where the type stands, followed by the result code at
  // 140.
  EXPECT_EQ(cmd_u32(type, 136), 0x20u);
  EXPECT_EQ(cmd_u32(type, 140), 0u);
  // CANCEL answers 0 also with no wait in progress.
  auto cancel = f.ok(13, CmdReq{}.handle(77).zeros(4).b);
  EXPECT_EQ(cmd_u32(cancel, 8), 0u);
  EXPECT_TRUE(f.api->take_calls().empty());
}

TEST(SmartcardCommands, TransmitProtocols) {
  CmdFixture f;
  auto [context, card] = f.open_card();
  f.api->take_calls();
  struct Row {
    std::uint32_t send_protocol;
    std::uint32_t rv;
    const char *call;  // "" for none
  };
  // Protocols 0 and 8 are refused before the service is called, 5 reaches it as 4, and 1 and 2
  // pass unchanged.
  for (const Row &row : {Row{0, 0x80100011u, ""}, Row{8, 0x80100011u, ""}, Row{5, 0, "4"}, Row{1, 0, "1"},
                         Row{2, 0, "2"}}) {
    // A receive protocol of 0xFFFFFFFF means that no receive header is passed, which the script
    // logs as "-" where it otherwise logs "recv".
    auto t = f.ok(9, CmdReq{}.handle(card).u32(row.send_protocol).u32(1).u32(0xFFFFFFFF).u32(2).zeros(4).raw({0x00}).b);
    EXPECT_EQ(cmd_u32(t, 24), row.rv) << row.send_protocol;
    // Taking the calls also empties the log, so each row sees only its own.
    const auto calls = f.api->take_calls();
    if (*row.call == 0) {
      EXPECT_TRUE(calls.empty()) << row.send_protocol;
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], fmt::format("transmit {} {} - 00", card, row.call));
    }
  }
  (void)context;
}

// CONTROL passes the code in the service's form and answers with the bytes
// returned; the reply's receive length is the buffer the request asked for
// (capped), whatever came back, also when the call fails.
TEST(SmartcardCommands, ControlRepliesWithTheBufferSizeAndTheBytesReturned) {
  CmdFixture f;
  auto [context, card] = f.open_card();
  f.api->take_calls();
  struct Row {
    const char *what;
    std::uint32_t recv_len;
    sc::Rv control_rv;
    std::uint32_t want_recv_len, want_returned, want_rv;
  };
  // 100000 is cut to the cap of 65548. The failing row reports 0 bytes although the script has an
  // answer ready, and a request without a receive buffer still succeeds.
  for (const Row &row : {Row{"four bytes into 300", 300, 0, 300, 4, 0},
                         Row{"asked past the cap", 100000, 0, 65548, 4, 0},
                         Row{"a failing call", 300, 0x80100016u, 300, 0, 0x80100016u},
                         Row{"no receive buffer", 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(row.what);
    // Set again for each row because all rows share one fixture and one script.
    f.api->control_answer = {0xDE, 0xAD, 0xBE, 0xEF};
    f.api->control_rv = row.control_rv;
    auto c = f.ok(10, CmdReq{}.handle(card).u32(3400).u32(1).u32(row.recv_len).zeros(8).raw({0x01}).b);
    EXPECT_EQ(cmd_u32(c, 12), 1u);
    EXPECT_EQ(cmd_u32(c, 16), row.want_recv_len);
    EXPECT_EQ(cmd_u32(c, 20), row.want_returned);
    EXPECT_EQ(cmd_u32(c, 24), row.want_rv);
    // Only the returned bytes follow the 28-byte fixed part: 32 in all for four bytes into a
    // buffer of 300, with no padding up to 300.
    ASSERT_EQ(c.size(), 28u + row.want_returned);
    if (row.want_returned == 4) {
      EXPECT_EQ(c.data()[28], 0xDE);
    }
    // 3400 is 0xD48, and the service's form adds 0x42000000. The call is made in every row, also
    // with no receive buffer.
    EXPECT_EQ(f.api->take_calls(), std::vector<std::string>{fmt::format("control {} 0x42000d48", card)});
  }
  (void)context;
}

TEST(SmartcardCommands, StatusAndAttributesByVersion) {
  struct Row {
    std::uint32_t minor;
    std::uint32_t state;
  };
  for (const Row &row : {Row{3, 0x40}, Row{4, 0x34}}) {
    // The version is fixed when the fixture is built, so each row needs a new one.
    CmdFixture f(row.minor);
    auto [context, card] = f.open_card();
    auto s = f.ok(11, CmdReq{}.handle(card).zeros(4 + 4 + 264 + 4 + 4).b);
    EXPECT_EQ(cmd_u32(s, 8), row.state) << row.minor;
    (void)context;
  }
  for (std::uint32_t minor : {1u, 2u}) {
    CmdFixture f(minor);
    // 300 bytes are more than the record's 264-byte area, so this attribute can only come back
    // whole if it is carried outside that area.
    f.api->attribute = ByteVec(300, 0xAB);
    auto [context, card] = f.open_card();
    // 0xFFFFFFFF asks for the automatic length. Version 1.1 answers it with an error here, while
    // 1.2 gives the real length.
    auto a = f.ok(15, CmdReq{}.handle(card).u32(0x10203).zeros(264).u32(0xFFFFFFFF).zeros(4).b);
    const std::uint32_t rv = cmd_u32(a, 8 + 4 + 264 + 4);
    if (minor == 1) {
      EXPECT_EQ(rv, 0x80100001u);
    } else {
      EXPECT_EQ(rv, 0u);
      EXPECT_EQ(cmd_u32(a, 8 + 4 + 264), 300u);
      // The attribute is appended after the fixed 284 bytes, giving 584.
      EXPECT_EQ(a.size(), 8 + 4 + 264 + 4 + 4 + 300u);
    }
    (void)context;
  }
}

TEST(SmartcardCommands, DataCache) {
  CmdFixture f;
  // Wire order: the first three groups are stored lowest byte first, so these bytes stand for
  // 00112233-4455-6677 and then the last eight as they are.
  const ByteVec guid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 8, 9, 10, 11, 12, 13, 14, 15};
  auto read = [&](std::uint32_t freshness) {
    return f.ok(0x805, CmdReq{}.handle(1).raw(guid).u32(freshness).zeros(8).raw({'k', 0}).b);
  };
  // Nothing has been written yet, so the read reports a missing item. The result code is at 8 + 16
  // + 4 + 4 = 32.
  EXPECT_EQ(cmd_u32(read(3), 32), 0x80100070u);
  // Stores two bytes with freshness 3. The data comes before the item name, and the length 2 tells
  // where one ends and the other starts.
  auto w = f.ok(0x806, CmdReq{}.handle(1).raw(guid).u32(3).u32(2).zeros(4).raw({0xCA, 0xFE, 'k', 0}).b);
  EXPECT_EQ(cmd_u32(w, 32), 0u);
  auto hit = read(3);
  EXPECT_EQ(cmd_u32(hit, 32), 0u);
  EXPECT_EQ(cmd_u32(hit, 28), 2u);
  ASSERT_EQ(hit.size(), 38u);
  EXPECT_EQ(hit.data()[36], 0xCA);
  // The item exists but was stored with freshness 3, so asking for 4 reports it as stale, not as
  // missing.
  EXPECT_EQ(cmd_u32(read(4), 32), 0x80100071u);
  // Here the bytes are already in printed order. The id is upper-case hex in groups of 8, 4, 4, 4
  // and 12 digits.
  EXPECT_EQ(sc::cache_card_id(sc::Guid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 8, 9, 10, 11, 12, 13, 14, 0xEF}),
            "00112233-4455-6677-0809-0A0B0C0D0EEF");
}

}  // namespace

namespace {

// A CANCEL run on the cancel worker's path ends a status-change wait of the
// same connection that blocks in the service: the wait answers
// SCARD_E_CANCELLED, the CANCEL 0.
TEST(SmartcardCommands, CancelEndsAStatusChangeWait) {
  CmdFixture f;
  auto e = f.ok(1, CmdReq{}.u32(2).zeros(12).b);
  const auto context = static_cast<std::int32_t>(cmd_u32(e, 4));
  f.api->take_calls();
  f.api->status_change_blocks = true;
  // An infinite timeout and one reader state: nothing but the CANCEL can end this wait, so the
  // join below depends on it.
  const ByteVec wait = CmdReq{}.handle(context).u32(0xFFFFFFFF).u32(1).zeros(4).name("Reader 0").zeros(4 + 4 + 4 + 33).b;
  std::optional<wuk::Result<wuk::Bytes, std::string>> waited;
  std::thread waiter([&] { waited.emplace(f.run(12, wait)); });
  // Until the wait is in the service.
  bool in_service = false;
  // Polls for about two seconds at least. A CANCEL sent before the wait has begun would find
  // nothing to end. Each take_calls empties the log, so in_service has to remember an earlier
  // sighting.
  for (int i = 0; i < 2000 && !in_service; ++i) {
    for (const auto &c : f.api->take_calls()) in_service = in_service || c.starts_with("status_change");
    if (!in_service) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(in_service);
  auto cancel = f.ok(13, CmdReq{}.handle(context).zeros(4).b);
  EXPECT_EQ(cmd_u32(cancel, 8), 0u);
  // The waiter thread writes waited, so it may only be read after the join.
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(waited->is_ok()) << waited->error();
  EXPECT_EQ(cmd_u32(waited->value(), 16), 0x80100002u);
}

}  // namespace
