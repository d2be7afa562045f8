// The fixture of the display channel tests: a display channel opened over a
// real WebSocket/TLS pair on loopback against the test server's display half,
// and a clock with timers the tests fire by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/display/channel/display_channel.hpp>
#include <zul/display/channel/environment.hpp>
#include <zul/testing/async_init.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>

#include "dispatch/display_dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace zul::display::testing {

namespace srv = zul::testing;
namespace sd = zul::testing::display;
namespace dd = zul::display::dispatch;
namespace dc = zul::display::channel;

using Case = Zul__Display__ClientMessage__MsgCase;

// A monotonic clock and timers that move only when the test advances them.
class ManualTimers final : public zul::display::TimerSource, public std::enable_shared_from_this<ManualTimers> {
 public:
  // Shared between the timer list and the Handle, so either may let go first. due is an absolute
  // time in microseconds, period is in milliseconds.
  struct Entry {
    std::int64_t due = 0;
    std::uint32_t period = 0;
    std::function<bool()> fire;
    bool alive = true;
  };
  class Handle final : public zul::display::PendingTimer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    // Cancelling only marks the entry; advance() erases it later. A callback may therefore drop a
    // handle while the list is in use.
    ~Handle() override { e_->alive = false; }

   private:
    std::shared_ptr<Entry> e_;
  };
  std::int64_t now = 1'000'000'000;
  std::vector<std::shared_ptr<Entry>> entries;

  // Timers repeat with their first delay as the period for as long as the callback returns true.
  // start(250) is first due 250,000 microseconds after now.
  std::unique_ptr<zul::display::PendingTimer> start(std::uint32_t delay_ms, std::function<bool()> fire) override {
    auto e = std::make_shared<Entry>();
    e->due = now + std::int64_t{delay_ms} * 1000;
    e->period = delay_ms;
    e->fire = std::move(fire);
    entries.push_back(e);
    return std::make_unique<Handle>(e);
  }
  // Moves the clock by ms, firing every timer that falls due, in order.
  void advance(std::int64_t ms) {
    const std::int64_t end = now + ms * 1000;
    // The search starts afresh after each callback, which may have started or cancelled timers.
    // With a 100 ms timer, advance(250) fires at 100 and 200 and leaves it due at 300. A callback
    // with zero delay has to return false or cancel at some point, since its due time does not
    // move.
    for (;;) {
      std::shared_ptr<Entry> next;
      // The strict comparison lets the timer started first win when two are due at the same time.
      for (auto &e : entries)
        if (e->alive && e->due <= end && (!next || e->due < next->due)) next = e;
      if (!next) break;
      // The clock stands at the due time during the callback, so a timer started there counts from
      // that moment and not from the end of the step.
      now = next->due;
      auto fire = next->fire;
      if (fire())
        next->due += std::int64_t{next->period} * 1000;
      else
        next->alive = false;
    }
    now = end;
    std::erase_if(entries, [](const auto &e) { return !e->alive; });
  }
  // Cancelled entries can remain in the list until the next advance(), so its size would
  // overcount.
  std::size_t armed() const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto &e) { return e->alive; }));
  }
  // The object must already be owned by a shared_ptr, or shared_from_this throws. The clock
  // function and the timer source both keep it alive.
  zul::display::Environment environment() {
    auto self = shared_from_this();
    return {[self] { return self->now; }, self};
  }
};

// A timer source that only counts what it is asked for.
class CountingTimers final : public zul::display::TimerSource {
 public:
  std::vector<std::uint32_t> delays;
  // The callback is dropped and so never fires; only the requested delays are recorded, in order.
  std::unique_ptr<zul::display::PendingTimer> start(std::uint32_t delay_ms, std::function<bool()>) override {
    delays.push_back(delay_ms);
    return std::make_unique<zul::display::PendingTimer>();
  }
};

// Takes the first codec with this name. An empty result stands both for a missing codec and for
// one without capabilities.
inline std::vector<std::string> caps_of(const Zul__Display__ClientCodecs &m, const std::string &name) {
  for (std::size_t i = 0; i < m.n_codecs; ++i)
    if (name == m.codecs[i]->name)
      return std::vector<std::string>(m.codecs[i]->capabilities, m.codecs[i]->capabilities + m.codecs[i]->n_capabilities);
  return {};
}

inline bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Matches any part of a message, so tests need not repeat ids or addresses.
inline bool has_message(srv::LogCapture &logs, const std::string &text) {
  for (const auto &r : logs.records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

inline const std::vector<sd::Codec> kServerCodecs = {
    {1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}},
    {2, "jpeg", {"codec_tiles", "subsamp_420", "codec_quality_setting"}},
    {3, "h264", {"codec_profile_baseline", "subsamp_420", "colorspace_yuv_rec601"}},
};

// A test calls open() and then usually negotiate(). Signals of the channel are gathered in
// notified, disconnections and configurations from the time open() connects them.
class DisplayChannelTest : public ::testing::Test {
 protected:
  // Set before open() creates the channel, so that its work runs on the loop the tests drive.
  void SetUp() override { zul::set_main_context(loop.context()); }
  void TearDown() override {
    server.reset();
    if (channel != nullptr) {
      GObject *alive = G_OBJECT(channel);
      // The weak pointer becomes NULL when the object goes away, which shows whether someone still
      // holds a reference after ours is released.
      g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
      zul_channel_close(ZUL_CHANNEL(channel), ZUL_DISCONNECTION_REASON_NORMAL);
      g_object_unref(channel);
      channel = nullptr;
      loop.run_until([&] { return alive == nullptr; }, std::chrono::seconds(5));
      // alive is a local variable; a weak pointer left registered would later write into a dead
      // stack frame.
      if (alive != nullptr) g_object_remove_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
    }
    session.reset();
    // Cleared last, after the channel and the session are gone.
    zul::set_main_context(nullptr);
  }

  // Opens the channel at protocol 1.minor.
  void open(std::uint32_t minor) {
    // The ASSERT macros here return only from open(), so the calling test goes on unless it checks
    // for a fatal failure.
    srv::SessionServer::Handlers handlers;
    handlers.on_channel_request = [minor](const srv::ChannelRequest &) {
      srv::ChannelReply reply;
      reply.version = std::make_pair(1u, minor);
      return reply;
    };
    // server does not exist until the channel request arrives on the loop, which is why open()
    // waits for it at the end.
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &) {
      server = std::make_unique<srv::DisplayChannelServer>(stream);
    };
    session = std::make_unique<srv::SessionServer>(handlers);
    ASSERT_TRUE(wuk_test_websocket_pair(&pair.client, &pair.server));
    session->serve(WUK_STREAM(pair.server));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(pair.client));
    channel = ZUL_DISPLAY_CHANNEL(g_object_new(ZUL_TYPE_DISPLAY_CHANNEL, "stream", pair.client, "id", 2u, "session-id",
                                               "session-1", "authentication-token", "tok", "connection-id", 1u, nullptr));
    // The unary plus turns the captureless lambda into a plain function pointer for GObject. The
    // vector's address is passed as user data, so the fixture has to outlive the channel.
    g_signal_connect(channel, "notify", G_CALLBACK(+[](GObject *, GParamSpec *p, gpointer data) {
                       static_cast<std::vector<std::string> *>(data)->push_back(p->name);
                     }),
                     &notified);
    g_signal_connect(channel, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &disconnections);
    g_signal_connect(channel, "display-configuration-received", G_CALLBACK(+[](GObject *, gboolean high, gpointer data) {
                       static_cast<std::vector<bool> *>(data)->push_back(high);
                     }),
                     &configurations);
    srv::AsyncInit init;
    srv::start_async_init(G_OBJECT(channel), &init);
    ASSERT_TRUE(loop.run_until([&] { return init.done; }));
    ASSERT_TRUE(init.ok) << init.error->message;
    ASSERT_TRUE(loop.run_until([&] { return server != nullptr; }));
  }

  // Counts messages since the server was created, not since this call: to wait for a second one,
  // pass n = 2. Gives false after five seconds.
  bool wait_for(Case which, std::size_t n = 1) {
    return loop.run_until([&] { return server->count(which) >= n; }, std::chrono::seconds(5));
  }

  // Goes through the handshake one step at a time: the server's codecs are sent only after the
  // client's have arrived, and the channel counts as negotiated once both ready and settings are
  // in.
  void negotiate(std::uint64_t id = 7) {
    server->send(sd::handshake_start(id));
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
    server->send(sd::server_codecs(kServerCodecs));
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY));
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS));
  }

  // A server message as the channel's receive task hands it over.
  void dispatch(std::uint32_t flags, const std::string &packed, const std::vector<std::uint8_t> &payload = {}) {
    // Decodes the packed bytes and calls the channel core directly, without the network, so the
    // effect is there on return. The payload is copied.
    auto m = zul::display::protocol::decode_server_message(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(packed.data()), packed.size()));
    ASSERT_TRUE(m.is_ok());
    dc::core(channel).dispatch_message(flags, *m.value(), wuk::Bytes::copy_from(payload.data(), payload.size()));
  }

  std::size_t count_notified(const std::string &name) const {
    return static_cast<std::size_t>(std::count(notified.begin(), notified.end(), name));
  }

  // Declared first and so destroyed last, after the members that may still use its context.
  srv::MainLoop loop;
  std::unique_ptr<srv::SessionServer> session;
  srv::StreamPair pair;
  // Holds the reference from g_object_new, which TearDown releases; null until open() has created
  // the channel.
  ZulDisplayChannel *channel = nullptr;
  std::unique_ptr<srv::DisplayChannelServer> server;
  std::vector<std::string> notified;
  std::vector<int> disconnections;
  std::vector<bool> configurations;
};


}  // namespace zul::display::testing
