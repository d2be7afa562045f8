// A model test: random peer frames (STREAM, RESET_STREAM, STOP_SENDING,
// MAX_STREAM_DATA, MAX_DATA, MAX_STREAMS) and application reads, stops and
// opens against a small model of the receive states, final-size rules and
// flow-control limits of RFC 9000 sections 3 and 4. The manager must fail
// exactly where the model does, with the model's code, and hand out exactly
// the bytes the peer sent.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "stream_harness.h"

namespace quic::stream {
namespace {

using namespace transport::error;

// Two windows with a purpose in their ratio: three streams may take 3 * 1000 = 3000 bytes, more
// than the connection's 2500, so either limit can be hit first.
constexpr uint32_t MODEL_STREAM_WINDOW = 1000;
constexpr uint32_t MODEL_CONN_WINDOW = 2500;

// The value depends on both stream and offset, so bytes delivered at a wrong place or on a wrong
// stream show up. For stream 1 at offset 10: 310 + 7 = 317, stored as 61.
uint8_t model_byte(uint64_t id, uint64_t off) { return static_cast<uint8_t>(off * 31 + id * 7); }

// What received holds beyond released is credit the peer has used and not got back. A discarded
// stream sets the two equal, because no later read will release its bytes.
struct ModelStream {
  bool opened = false;
  uint64_t received = 0;  // highest end offset seen (credit taken)
  uint64_t read = 0;      // bytes the application consumed
  uint64_t released = 0;  // read, or everything received once discarded
  // Set by a FIN accepted on a live stream. The stopped and reset paths do not record one.
  std::optional<uint64_t> final_size;
  bool reset = false, stopped = false, all_read = false;
  uint64_t reset_code = 0, stop_code = 0;
};

struct Model {
  EndpointType local = EndpointType::Client;
  std::map<uint64_t, ModelStream> s;
  // The next unopened ID of each type. A step of 4 keeps the two low bits, so id & 3 picks the
  // slot.
  uint64_t next_local[4] = {0, 1, 2, 3};  // by the ID's low bits
  // Summed from the streams on each call instead of kept as a counter, so it cannot drift from
  // them.
  uint64_t conn_received() const {
    uint64_t n = 0;
    for (auto &[id, m] : s) n += m.received;
    return n;
  }
  // With 300 and 200 bytes released on two streams the limit is 500 + 2500 = 3000.
  uint64_t conn_limit() const {
    uint64_t n = 0;
    for (auto &[id, m] : s) n += m.released;
    return n + MODEL_CONN_WINDOW;
  }
};

// Only the client's manager exists; the random frames play the peer. Each expectation must be
// computed before the frame is handed over, because stream_gate and expect_reset look at the
// manager's current state.
struct ModelRun {
  Limits limits;
  std::unique_ptr<Side> side;
  Model model;
  std::mt19937_64 rng;
  std::vector<uint8_t> scratch;
  size_t errors_seen = 0;
  // A tally shared by the runs and owned by the test; null means no tally.
  std::map<uint64_t, size_t> *by_code = nullptr;

  explicit ModelRun(uint64_t seed) : rng(seed) {
    limits.data_window = MODEL_CONN_WINDOW;
    limits.bidirectional_local_data_window = MODEL_STREAM_WINDOW;
    limits.bidirectional_remote_data_window = MODEL_STREAM_WINDOW;
    limits.unidirectional_data_window = MODEL_STREAM_WINDOW;
    limits.max_open_remote_bidirectional_streams = 3;
    limits.max_open_remote_unidirectional_streams = 3;
    side = std::make_unique<Side>(limits, limits, EndpointType::Client);
  }
  // Gives 0 to n - 1, so n must not be zero. The seed alone determines the sequence, which lets a
  // failing seed be replayed.
  uint64_t pick(uint64_t n) { return rng() % n; }

  // What the model says a frame on `id` does before its own rules: an error
  // code, "ignored" (-1), or go on (-2).
  int64_t stream_gate(uint64_t id) {
    // This may create an entry for a stream that is not open. Its zero counters leave the
    // connection sums unchanged, and the reference survives the insertions below because map nodes
    // do not move.
    auto &m = model.s[id];
    if (is_local(id, model.local)) {
      if (id >= model.next_local[id & 3]) return STREAM_STATE_ERROR;
    } else if (!m.opened) {
      // The limit comes from the manager because the model does not predict when closed streams
      // are granted back. With a limit of 3, ID 9 (index 2) passes and ID 13 (index 3) is refused.
      const uint64_t limit = side->m->controller().remote(stream_type_of(id)).latest();
      if ((id >> 2) >= limit) return STREAM_LIMIT_ERROR;
      // Opening a stream also opens the lower ones of its type: ID 9 opens 1, 5 and 9.
      for (uint64_t x = id & 3; x <= id; x += 4) model.s[x].opened = true;
      return -2;  // opened by this frame
    }
    if (!side->m->container().contains(id)) return -1;  // finished and removed
    return -2;
  }

  // Flow-control check for data up to `end` on a stream (and the connection).
  int64_t credit(ModelStream &m, uint64_t end) {
    if (end > m.released + MODEL_STREAM_WINDOW) return FLOW_CONTROL_ERROR;
    // Only bytes above the highest offset seen cost connection credit. With 400 received, a frame
    // ending at 600 takes 200, and a retransmission ending at 300 takes none.
    if (end > m.received && model.conn_received() + (end - m.received) > model.conn_limit()) return FLOW_CONTROL_ERROR;
    if (end > m.received) m.received = end;
    return -2;
  }

  int64_t expect_stream(uint64_t id, uint64_t off, uint64_t len, bool fin) {
    if (int64_t g = stream_gate(id); g != -2) return g;
    auto &m = model.s[id];
    const bool send_only = is_local(id, model.local) && is_unidirectional(id);
    if (send_only || m.reset || m.all_read) return -1;
    const uint64_t end = off + len;
    // Nobody will read a stopped stream, so its data takes credit and gives it back at once.
    if (m.stopped) {
      if (int64_t c = credit(m, end); c != -2) return c;
      m.released = m.received;
      return -1;
    }
    // Once the final size is known its credit has been taken, so data beyond it is a final-size
    // error and not a flow-control one.
    if (!m.final_size)
      if (int64_t c = credit(m, end); c != -2) return c;
    if (m.final_size) {
      if (end > *m.final_size || (fin && end != *m.final_size)) return FINAL_SIZE_ERROR;
    } else if (fin) {
      // credit() has already raised received to at least end, so a smaller end means earlier data
      // went further: a FIN at 300 after 500 received bytes fails.
      if (end < m.received) return FINAL_SIZE_ERROR;
      m.final_size = end;
    }
    return -1;
  }

  int64_t expect_reset(uint64_t id, uint64_t fs, uint64_t code) {
    if (int64_t g = stream_gate(id); g != -2) return g;
    auto &m = model.s[id];
    const bool send_only = is_local(id, model.local) && is_unidirectional(id);
    if (send_only || m.reset || m.all_read) return -1;
    if (m.final_size && !m.stopped) {
      if (fs != *m.final_size) return FINAL_SIZE_ERROR;
    } else {
      if (fs < m.received) return FINAL_SIZE_ERROR;
      // A reset takes credit up to its final size even for bytes that never came: 400 received and
      // a final size of 600 take 200 more.
      if (int64_t c = credit(m, fs); c != -2) return c;
    }
    // All data arrived: the application still reads everything (the
    // manager knows contiguity; the model only that nothing is missing).
    if (m.final_size && !m.stopped && side->m->container().find(id)->rx.buffer().total_received_len() == fs)
      return -1;
    m.reset = true;
    m.reset_code = code;
    m.released = m.received;
    return -1;
  }

  // A failed ASSERT leaves just this function, so step() still runs on; the test loop looks for
  // the fatal failure afterwards.
  void check(int64_t expect, const Result<Ok, transport::Error> &r, const char *what) {
    if (expect >= 0) {
      ASSERT_TRUE(r.is_err()) << what << " expected error " << expect;
      ASSERT_EQ(r.error().code.value.value(), static_cast<uint64_t>(expect)) << what << " " << r.error().reason;
      ASSERT_TRUE(side->m->closed_with());
      ++errors_seen;
      if (by_code) ++(*by_code)[static_cast<uint64_t>(expect)];
    } else {
      ASSERT_TRUE(r.is_ok()) << what << ": " << r.error().reason;
    }
  }

  // Mostly streams that may carry data; now and then one that may not.
  uint64_t some_id() {
    // IDs 13 and 15 have index 3, which the initial limit of three streams refuses.
    static const uint64_t any[] = {0, 4, 8, 2, 6, 1, 5, 9, 13, 3, 7, 11, 15};
    static const uint64_t usual[] = {1, 5, 9, 3, 7, 11};
    if (pick(25) == 0) return any[pick(std::size(any))];
    // Picks a local bidirectional stream that is open: next_local[0] = 12 gives 0, 4 or 8. The
    // test for zero keeps pick() from dividing by zero.
    if (pick(4) == 0 && model.next_local[0] > 0) return 4 * pick(model.next_local[0] / 4);
    return usual[pick(std::size(usual))];
  }

  // One step; false when the connection closed.
  bool step() {
    const uint64_t id = some_id();
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {  // STREAM
        // Offsets up to 1599 reach past the stream window. The usual ones end at 699 + 199 = 898
        // at most, inside it, so runs get far enough to read data.
        const uint64_t off = pick(15) == 0 ? pick(1600) : pick(4) == 0 ? 0 : pick(700);
        const uint64_t len = pick(200);
        const bool fin = pick(8) == 0;
        scratch.resize(len);
        for (uint64_t i = 0; i < len; ++i) scratch[i] = model_byte(id, off + i);
        const int64_t e = expect_stream(id, off, len, fin);
        frame::Stream f{VarInt::unchecked(id), VarInt::unchecked(off), scratch, pick(2) == 0, fin};
        SCOPED_TRACE(::testing::Message() << "id " << id << " off " << off << " len " << len << " fin " << fin);
        check(e, side->m->on_data(f), "STREAM");
        return e < 0;
      }
      case 9:
        // Three in four of these draws do nothing and the rest become a RESET_STREAM, which would
        // otherwise end streams too often to exercise reads.
        if (pick(4)) return true;
        [[fallthrough]];
      case 3: {  // RESET_STREAM
        const auto &ms = model.s[id];
        // A quarter of the sizes are arbitrary and may break a rule; the others repeat the known
        // final size or lie at most 49 bytes past the data received.
        const uint64_t fs = pick(4) == 0 ? pick(1500) : ms.final_size && pick(2) ? *ms.final_size : ms.received + pick(50);
        const uint64_t code = pick(100);
        const int64_t e = expect_reset(id, fs, code);
        check(e, side->m->on_reset_stream({VarInt::unchecked(id), VarInt::unchecked(code), VarInt::unchecked(fs)}),
              "RESET_STREAM");
        return e < 0;
      }
      case 4: {  // STOP_SENDING, MAX_STREAM_DATA, or a connection-level frame
        const uint64_t kind = pick(4);
        if (kind >= 2) {
          if (kind == 2) side->m->on_max_data({VarInt::unchecked(pick(100'000))});
          if (kind == 3)
            side->m->on_max_streams({pick(2) ? StreamType::Bidirectional : StreamType::Unidirectional,
                                     VarInt::unchecked(pick(10))});
          return true;
        }
        int64_t e = stream_gate(id);
        const bool receive_only = !is_local(id, model.local) && is_unidirectional(id);
        // Applies only where the gate lets the frame go on, since a frame for a removed stream is
        // ignored first.
        if (kind == 1 && e == -2 && receive_only) e = STREAM_STATE_ERROR;
        Result<Ok, transport::Error> r =
            kind == 0 ? side->m->on_stop_sending({VarInt::unchecked(id), VarInt::unchecked(pick(50))})
                      : side->m->on_max_stream_data({VarInt::unchecked(id), VarInt::unchecked(pick(5000))});
        check(e >= 0 ? e : -1, r, kind == 0 ? "STOP_SENDING" : "MAX_STREAM_DATA");
        return e < 0;
      }
      case 5:
      case 6: read(id); return true;
      case 7: {  // the application opens a stream and maybe writes
        const StreamType t = pick(2) ? StreamType::Bidirectional : StreamType::Unidirectional;
        test::TestWaker w;
        OpenToken token;
        auto p = side->m->poll_open_local_stream(t, token, w.cx);
        if (p.ready() && p.value().is_ok()) {
          const uint64_t nid = p.value().value();
          // Without this update the gate would go on predicting STREAM_STATE_ERROR for the peer's
          // frames on the new stream.
          model.next_local[nid & 3] = nid + 4;
          model.s[nid].opened = true;
          std::vector<wuk::Bytes> data{wuk::Bytes::copy_from(std::string(pick(3000), 'w'))};
          ops::Request r;
          r.send(data);
          if (pick(2)) r.finish();
          EXPECT_TRUE(side->m->poll_request(nid, r, nullptr).is_ok());
        }
        return true;
      }
      default: {  // packets out, some acknowledged, some lost
        // The 60-byte packets leave frames waiting for room. Acknowledgements let send halves
        // finish, so that streams are removed.
        auto p = side->build(pick(2) ? 1200 : 60);
        if (pick(3)) side->ack(p.pn);
        else side->lose(p.pn);
        return true;
      }
    }
  }

  void read(uint64_t id) {
    auto it = model.s.find(id);
    if (it == model.s.end() || !it->second.opened || !side->m->container().contains(id)) return;
    auto &m = it->second;
    const bool stop = pick(8) == 0;
    ops::Request r;
    std::vector<wuk::Bytes> out(3);
    if (stop) {
      r.stop_sending({VarInt::unchecked(77)});
    } else {
      r.receive(out).with_high_watermark(pick(2) ? SIZE_MAX : pick(200));
    }
    auto resp = side->m->poll_request(id, r, nullptr);
    const bool send_only = is_local(id, model.local) && is_unidirectional(id);
    if (stop) {
      ASSERT_TRUE(resp.is_ok());
      if (!send_only && !m.reset && !m.all_read && !m.stopped) {
        // A stop that finds the whole stream already received counts as reading it to the end, and
        // not as a stop.
        const bool complete =
            m.final_size && side->m->container().contains(id) &&
            resp.value().rx->status == ops::Status::Finished;
        if (complete) {
          m.all_read = true;
        } else {
          m.stopped = true;
          m.stop_code = 77;
        }
        m.released = m.received;
      }
      return;
    }
    if (m.reset || m.stopped) {
      ASSERT_TRUE(resp.is_err());
      ASSERT_EQ(resp.error().kind, StreamError::Kind::StreamReset);
      // When a stopped stream is later reset, the peer's code replaces the 77 of the stop.
      ASSERT_EQ(resp.error().error.code.value(), m.reset ? m.reset_code : m.stop_code);
      return;
    }
    ASSERT_TRUE(resp.is_ok());
    const auto &rx = *resp.value().rx;
    for (size_t i = 0; i < rx.consumed_chunks; ++i) {
      for (size_t k = 0; k < out[i].size(); ++k) ASSERT_EQ(out[i][k], model_byte(id, m.read + k)) << id;
      m.read += out[i].size();
    }
    ASSERT_LE(m.read, m.received);
    // After a stop on a complete stream, released stands at received while read may be lower; this
    // test keeps a later read from pulling it back.
    if (!m.all_read) m.released = m.read;
    if (rx.status == ops::Status::Finished && !send_only) {
      ASSERT_TRUE(m.final_size);
      ASSERT_EQ(m.read, *m.final_size);
      m.all_read = true;
    }
  }
};

TEST(StreamModel, RandomPeerFramesMatchTheModel) {
  size_t errors = 0, steps = 0;
  std::map<uint64_t, size_t> by_code;
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    ModelRun run(seed);
    run.by_code = &by_code;
    for (int i = 0; i < 200; ++i) {
      ++steps;
      const bool open = run.step();
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << i;
        return;
      }
      if (!open) break;
    }
    errors += run.errors_seen;
  }
  // Both sides of the rules are reached: connections that fail and many steps that do not.
  EXPECT_GT(errors, 100u);
  EXPECT_GT(steps, 30'000u);
  // A change to the random choices that no longer reaches one of these errors fails here instead
  // of passing unnoticed.
  for (uint64_t code : {FLOW_CONTROL_ERROR, FINAL_SIZE_ERROR, STREAM_STATE_ERROR, STREAM_LIMIT_ERROR})
    EXPECT_GT(by_code[code], 10u) << code;
}

}  // namespace
}  // namespace quic::stream
