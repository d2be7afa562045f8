// The SDK thread and its command channel: one waiting command at most,
// posts after the shut-down, the connect guard, early connect failures and
// the order of the main queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zul/cocoa/sdk.hpp>
#include <zul/testing/main_loop.hpp>
#include <support/log_capture.hpp>

using namespace zul::cocoa;

namespace {

class SdkThread : public ::testing::Test {
 protected:
  void SetUp() override { set_main_queue_context(loop_.context()); }
  void TearDown() override { set_main_queue_context(nullptr); }

  // A TCP listener that never accepts: a probe to it waits for its timeout.
  std::string silent_target() {
    GError *error = nullptr;
    silent_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress *addr = g_inet_socket_address_new(lo, 0);
    EXPECT_TRUE(g_socket_bind(silent_, addr, TRUE, &error));
    EXPECT_TRUE(g_socket_listen(silent_, &error));
    g_object_unref(addr);
    g_object_unref(lo);
    GSocketAddress *bound = g_socket_get_local_address(silent_, &error);
    auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    return "127.0.0.1:" + std::to_string(port);
  }

  // A connect to the silent listener: its TLS handshake is never answered.
  ConnectData silent_connect() {
    const std::string target = silent_target();
    ConnectData data;
    data.host = "127.0.0.1";
    data.web_port = static_cast<std::uint16_t>(std::stoi(target.substr(target.find(':') + 1)));
    data.transport_selection = 1;
    data.session_id = "s";
    data.auth_token = "t";
    return data;
  }

  zul::testing::MainLoop loop_;
  GSocket *silent_ = nullptr;
};

TEST_F(SdkThread, MainQueueJobsRunInOrderAndNeverInline) {
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) dispatch_to_main([&ran, i] { ran.push_back(i); });
  EXPECT_TRUE(ran.empty()) << "never inside the posting call";
  ASSERT_TRUE(loop_.run_until([&] { return ran.size() == 5; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SdkThread, OneWaitingCommandAtMostAndNothingAfterShutdown) {
  Zul zul = Zul::run();
  // A connect whose TLS handshake is never answered keeps the loop busy.
  const ConnectData data = silent_connect();
  auto result = std::make_shared<std::optional<ConnectResult>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto completion = std::make_unique<ConnectCompletion>();
  completion->done = [result, done](ConnectResult r) {
    *result = std::move(r);
    done->store(true);
  };
  ASSERT_TRUE(zul.post(command::Connect{data, [](std::uint32_t) {}, std::move(completion)}).is_ok());
  auto probe = [] { return command::Probe{{}, std::chrono::milliseconds(10), [](std::vector<ProbeData>) {}}; };
  // Once the loop has taken the connect, the next post succeeds though the
  // connect is still running; a third then finds the channel full.
  while (zul.post(probe()).is_err()) g_usleep(1000);
  auto full = zul.post(probe());
  ASSERT_TRUE(full.is_err());
  EXPECT_EQ(full.error().text, "send failed because channel is full");
  EXPECT_TRUE(zul.post(command::StartResourceMonitor{}).is_err()) << "a monitor request is lost as well";
  EXPECT_FALSE(done->load());
  // A disconnect during the connect cancels it: the cancelled code.
  cancel_connect(zul.canceller());
  while (!done->load()) g_usleep(1000);
  ASSERT_TRUE(result->has_value() && (*result)->is_err());
  EXPECT_EQ(connect_error_to_objc((*result)->error()).code, ZUL_COCOA_CONNECTION_ERROR_CANCELLED);
  while (zul.post(command::Shutdown{}).is_err()) g_usleep(1000);
  auto join = zul.take_join_handle();
  ASSERT_TRUE(join.has_value());
  join->join();
  auto gone = zul.post(command::StartResourceMonitor{});
  ASSERT_TRUE(gone.is_err());
  EXPECT_EQ(gone.error().text, "send failed because receiver is gone");
  g_object_unref(silent_);
}

// Releasing the handle while a connect waits behind a running one: the
// shutdown cannot be posted, so the thread is not waited for; once the
// running command ends the loop ends as for a Shutdown, and the waiting
// connect is discarded without its completion, its guard given back.
TEST_F(SdkThread, ShutdownDiscardsAWaitingConnectUnrun) {
  auto proxy = std::make_unique<ZulCocoaProxy>();
  const ConnectData busy = silent_connect();
  auto busy_done = std::make_shared<std::atomic<bool>>(false);
  auto first = std::make_unique<ConnectCompletion>();
  first->done = [busy_done](ConnectResult) { busy_done->store(true); };
  ASSERT_TRUE(proxy->sdk.post(command::Connect{busy, [](std::uint32_t) {}, std::move(first)}).is_ok());

  AsyncSerializer guard = proxy->guard;
  auto called = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ConnectCompletion> pending = std::make_unique<ConnectCompletion>();
  pending->guard.emplace(proxy->acquire_guard().value());
  pending->done = [called](ConnectResult) { called->store(true); };
  ConnectData waiting = busy;
  for (;;) {
    auto r = proxy->sdk.post(command::Connect{waiting, [](std::uint32_t) {}, std::move(pending)});
    if (r.is_ok()) break;
    pending = std::move(std::get<command::Connect>(r.error().command).completion);
    g_usleep(1000);
  }
  auto canceller = proxy->sdk.canceller();
  proxy.reset();  // the shutdown post fails; returns without waiting
  EXPECT_TRUE(guard.is_held());
  cancel_connect(canceller);  // ends the running connect
  for (int i = 0; i < 5000 && guard.is_held(); ++i) g_usleep(1000);
  EXPECT_TRUE(busy_done->load());
  EXPECT_FALSE(guard.is_held()) << "the discarded connect gave its guard back";
  EXPECT_FALSE(called->load()) << "its completion is never called";
  g_object_unref(silent_);
}

// The framework's end while a connect is in flight and the main loop never
// runs again (a program whose display went away): the connect is cancelled,
// the thread joined within the time given, and nothing more is taken.
TEST_F(SdkThread, ShutDownCancelsAConnectInFlightAndJoinsTheThread) {
  ZulCocoaProxy proxy;
  const ConnectData data = silent_connect();
  auto result = std::make_shared<std::optional<ConnectResult>>();
  auto completion = std::make_unique<ConnectCompletion>();
  completion->guard.emplace(proxy.acquire_guard().value());
  completion->done = [result](ConnectResult r) { *result = std::move(r); };
  ASSERT_TRUE(proxy.sdk.post(command::Connect{data, [](std::uint32_t) {}, std::move(completion)}).is_ok());
  // Until the loop has taken the connect (the one slot is free again).
  auto probe = [] { return command::Probe{{}, std::chrono::milliseconds(10), [](std::vector<ProbeData>) {}}; };
  while (proxy.sdk.post(probe()).is_err()) g_usleep(1000);
  EXPECT_TRUE(proxy.shut_down(std::chrono::steady_clock::now() + std::chrono::seconds(5))) << "all ended in time";
  EXPECT_FALSE(proxy.sdk.has_thread()) << "joined";
  ASSERT_TRUE(result->has_value() && (*result)->is_err());
  EXPECT_EQ(connect_error_to_objc((*result)->error()).code, ZUL_COCOA_CONNECTION_ERROR_CANCELLED);
  auto gone = proxy.sdk.post(command::StartResourceMonitor{});
  ASSERT_TRUE(gone.is_err());
  EXPECT_EQ(gone.error().text, "send failed because receiver is gone");
  EXPECT_TRUE(proxy.shut_down(std::chrono::steady_clock::now())) << "a second end has nothing left to do";
  g_object_unref(silent_);
}

// A fault while the loop handles a command (here the probe's result
// handler throws, after the handle's release has posted its Shutdown) ends
// the loop and the thread with it: the release joins the thread, drops the
// fault and warns, instead of waiting for a thread whose loop is gone.
TEST_F(SdkThread, AFaultInTheLoopEndsTheThreadAndItsJoinWarns) {
  auto proxy = std::make_unique<ZulCocoaProxy>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto go = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(proxy->probe({}, std::chrono::milliseconds(10), [started, go](std::vector<ProbeData>) {
    started->store(true);
    while (!go->load()) g_usleep(1000);
    g_usleep(100 * 1000);  // the release posts its Shutdown meanwhile
    throw std::runtime_error("result handler failed");
  }));
  for (int i = 0; i < 5000 && !started->load(); ++i) g_usleep(1000);
  ASSERT_TRUE(started->load());
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  go->store(true);
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::thread releaser([p = proxy.release(), released] {
    delete p;
    released->store(true);
  });
  for (int i = 0; i < 5000 && !released->load(); ++i) g_usleep(1000);
  if (!released->load()) {
    releaser.detach();
    FAIL() << "the release still waits for a thread whose loop ended";
  }
  releaser.join();
  EXPECT_THAT(logs.take_messages("ZUL:zul"), ::testing::Contains("Unable to join glib mainloop thread"));
}

TEST_F(SdkThread, SecondConnectIsBusyAndEarlyFailuresReachTheMainQueue) {
  ZulCocoaProxy proxy;
  RawConnectionConfig raw;
  raw.host = "127.0.0.1";
  raw.web_port = 9;  // discard: refused at once
  raw.transport_selection = 1;
  std::vector<ObjcError> errors;
  auto record = [&errors](std::optional<ObjcError> e, ZulCocoaConnectionProxyHandle *p) {
    EXPECT_EQ(p, nullptr);
    ASSERT_TRUE(e.has_value());
    errors.push_back(*e);
  };
  auto ignore_disconnect = [](_ZulCocoaDisconnectionReason) {};
  zul_cocoa_proxy_connect(&proxy, &raw, nullptr, "t", nullptr, nullptr, ignore_disconnect, record);
  EXPECT_FALSE(proxy.guard.is_held()) << "a ConnectData failure gives the guard back";
  auto guard = proxy.acquire_guard();
  ASSERT_TRUE(guard.is_ok());
  zul_cocoa_proxy_connect(&proxy, &raw, "s", "t", nullptr, nullptr, ignore_disconnect, record);
  EXPECT_TRUE(errors.empty()) << "never called inside the connect call";
  guard.value().release();
  // A token one byte too long fails on the SDK thread.
  zul_cocoa_proxy_connect(&proxy, &raw, "s", std::string(15001, 'x').c_str(), nullptr, nullptr, ignore_disconnect,
                          record);
  ASSERT_TRUE(loop_.run_until([&] { return errors.size() == 3; }));
  EXPECT_EQ(errors[0].localized_description(), "Unable to construct ConnectData: invalid session id");
  EXPECT_EQ(errors[1].localized_description(), "Connect failed: proxy busy");
  EXPECT_EQ(errors[2].localized_description(), "Invalid auth token, too long");
  for (const auto &e : errors) {
    EXPECT_EQ(e.code, 11);
    EXPECT_EQ(e.domain, error_domain());
  }
  ASSERT_TRUE(loop_.run_until([&] { return !proxy.guard.is_held(); }));
  raw.transport_selection = 3;
  zul_cocoa_proxy_connect(&proxy, &raw, "s", "t", nullptr, nullptr, ignore_disconnect, record);
  ASSERT_TRUE(loop_.run_until([&] { return errors.size() == 4; }));
  EXPECT_EQ(errors[3].localized_description(), "Unknown transport type");
}

TEST_F(SdkThread, ProbeTimeoutAndNilEndpoints) {
  ZulCocoaProxy proxy;
  std::optional<std::vector<ZulCocoaProbeEndpointValue>> got;
  ASSERT_TRUE(zul_cocoa_proxy_probe(&proxy, nullptr, 1500, [&](std::vector<ZulCocoaProbeEndpointValue> r) { got = r; }));
  ASSERT_TRUE(loop_.run_until([&] { return got.has_value(); }));
  EXPECT_TRUE(got->empty());
}

}  // namespace
