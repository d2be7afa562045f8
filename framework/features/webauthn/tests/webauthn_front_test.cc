// The front's request queue and loop over a scripted host, and the device's
// request processing over scripted key work, both driven on a test main
// context.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/sync.h>

#include <fido.h>
#include <support/log_capture.hpp>

#include "channel/webauthn_front_core.h"
#include "device/webauthn_device.h"
#include "fido/webauthn_fido2.h"

namespace {

namespace wa = zul::features::webauthn;
using nlohmann::json;

class MainContextFixture : public testing::Test {
 protected:
  MainContextFixture() : context_(g_main_context_new()) {}
  ~MainContextFixture() override { g_main_context_unref(context_); }

  // Runs the context until `done` holds (at most 10 s, a failure then).
  void run_until(const std::function<bool()> &done) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
      ASSERT_LT(g_get_monotonic_time(), deadline) << "condition not reached";
      g_main_context_iteration(context_, FALSE);
      if (!done()) g_usleep(200);
    }
  }
  void settle() {
    for (int i = 0; i < 20; ++i) g_main_context_iteration(context_, FALSE);
  }

  GMainContext *context_;
};

// A host whose requests run until the test finishes them.
class ScriptedHost : public wa::FrontHost {
 public:
  wuk::rt::Task<std::string> process_request(std::string request, std::int32_t, std::string id) override {
    events.push_back("process " + id);
    auto [tx, rx] = wuk::rt::oneshot<std::string>();
    finishers.push_back(std::move(tx));
    (void)request;
    auto value = co_await std::move(rx);
    co_return value.value_or("dropped");
  }
  void cancel_request(const std::string &id) override { events.push_back("cancel " + id); }
  bool send_response(const std::string &id, const std::string &response) override {
    if (!channel) return false;
    events.push_back("send " + id + " " + response);
    return true;
  }
  bool has_input_channel() const override { return channel; }

  void finish(std::size_t i, std::string response) { (void)finishers.at(i).send(std::move(response)); }

  bool channel = true;
  std::vector<std::string> events;
  std::vector<wuk::rt::OneshotSender<std::string>> finishers;
};

class WebauthnFront : public MainContextFixture {
 protected:
  WebauthnFront() : core_(std::make_shared<wa::FrontCore>(shared_host_, context_)) {}
  bool has_event(const std::string &e) const {
    return std::find(host_.events.begin(), host_.events.end(), e) != host_.events.end();
  }
  std::shared_ptr<ScriptedHost> shared_host_ = std::make_shared<ScriptedHost>();
  ScriptedHost &host_ = *shared_host_;
  std::shared_ptr<wa::FrontCore> core_;
};

TEST_F(WebauthnFront, BackToBackRequestsRunOneAfterTheOther) {
  core_->start_queue();
  core_->on_request("a", "{}", 0);
  core_->on_request("b", "{}", 0);
  run_until([&] { return host_.finishers.size() == 1; });
  settle();
  EXPECT_EQ(host_.events, (std::vector<std::string>{"process a"}));
  host_.finish(0, "ra");
  run_until([&] { return host_.finishers.size() == 2; });
  host_.finish(1, "rb");
  run_until([&] { return host_.events.size() == 4; });
  EXPECT_EQ(host_.events, (std::vector<std::string>{"process a", "send a ra", "process b", "send b rb"}));
}

TEST_F(WebauthnFront, CancelOfAQueuedRequestDropsItWithoutAnswer) {
  core_->start_queue();
  core_->on_request("a", "{}", 0);
  core_->on_request("b", "{}", 0);
  core_->on_request("c", "{}", 0);
  run_until([&] { return host_.finishers.size() == 1; });
  core_->on_cancel_request("b");
  host_.finish(0, "ra");
  run_until([&] { return host_.finishers.size() == 2; });
  EXPECT_EQ(host_.events.back(), "process c");
  EXPECT_FALSE(has_event("process b"));
  EXPECT_TRUE(core_->cancelled_ids().empty());
}

TEST_F(WebauthnFront, CancelOfTheRunningRequestStillAnswersAndKeepsTheId) {
  core_->start_queue();
  core_->on_request("a", "{}", 0);
  run_until([&] { return host_.finishers.size() == 1; });
  core_->on_cancel_request("a");
  EXPECT_TRUE(has_event("cancel a"));
  host_.finish(0, "cancelled");
  run_until([&] { return has_event("send a cancelled"); });
  EXPECT_EQ(core_->cancelled_ids().size(), 1u);
  // A later request with the same id is dropped.
  core_->on_request("a", "{}", 0);
  core_->on_request("z", "{}", 0);
  run_until([&] { return host_.finishers.size() == 2; });
  EXPECT_EQ(host_.events.back(), "process z");
  EXPECT_TRUE(core_->cancelled_ids().empty());
}

TEST_F(WebauthnFront, QueueHoldsAtMost32AndTheCancelledListItsLast64) {
  core_->start_queue();
  core_->on_request("run", "{}", 0);
  run_until([&] { return host_.finishers.size() == 1; });
  for (std::size_t i = 0; i < wa::kMaxQueuedRequests; ++i) core_->on_request("q" + std::to_string(i), "{}", 0);
  core_->on_request("over", "{}", 0);
  ASSERT_FALSE(host_.events.empty());
  const std::string &refused = host_.events.back();
  ASSERT_EQ(refused.rfind("send over ", 0), 0u) << refused;
  EXPECT_EQ(json::parse(refused.substr(10))["response"]["error"], "Too many pending webauthn requests");

  for (int i = 0; i < 70; ++i) core_->on_cancel_request("c" + std::to_string(i));
  EXPECT_EQ(core_->cancelled_ids().size(), wa::kMaxCancelledIds);
  EXPECT_EQ(core_->cancelled_ids().front(), "c6");
}

TEST_F(WebauthnFront, ANewChannelsLoopWaitsForTheRunningRequest) {
  core_->start_queue();
  core_->on_request("a", "{}", 0);
  core_->on_request("b", "{}", 0);
  run_until([&] { return host_.finishers.size() == 1; });
  core_->start_queue();  // a new input channel
  core_->on_request("n", "{}", 0);
  settle();
  EXPECT_EQ(host_.finishers.size(), 1u);
  host_.finish(0, "ra");
  // The old loop still answers what it had queued; one request at a time.
  run_until([&] { return host_.finishers.size() == 2; });
  settle();
  EXPECT_EQ(host_.finishers.size(), 2u);
  host_.finish(1, "r2");
  run_until([&] { return host_.finishers.size() == 3; });
  host_.finish(2, "r3");
  run_until([&] { return host_.events.size() == 6; });
  EXPECT_TRUE(has_event("process b"));
  EXPECT_TRUE(has_event("process n"));
}

TEST_F(WebauthnFront, NoChannelEndsTheLoopAndDropsAnswers) {
  host_.channel = false;
  core_->start_queue();
  settle();
  core_->on_request("a", "{}", 0);  // the loop has ended: refused, no answer
  settle();
  EXPECT_TRUE(host_.events.empty());

  host_.channel = true;
  core_->start_queue();
  core_->on_request("b", "{}", 0);
  run_until([&] { return host_.finishers.size() == 1; });
  host_.channel = false;  // the channel goes while the request runs
  host_.finish(0, "rb");
  settle();
  EXPECT_EQ(host_.events, (std::vector<std::string>{"process b"}));
}

TEST_F(WebauthnFront, DisposalClosesTheQueueAfterItsRequests) {
  core_->start_queue();
  core_->on_request("a", "{}", 0);
  core_->on_request("b", "{}", 0);
  core_->close_queue();
  core_->on_request("late", "{}", 0);  // no queue any more: dropped
  run_until([&] { return host_.finishers.size() == 1; });
  host_.finish(0, "ra");
  run_until([&] { return host_.finishers.size() == 2; });
  host_.finish(1, "rb");
  run_until([&] { return host_.events.size() == 4; });
  EXPECT_FALSE(has_event("process late"));
}

// -- the device's request processing ------------------------------------------

class ScriptedKeys : public wa::KeyOperations {
 public:
  wuk::Result<std::string, std::string> run(wa::WebauthnDevice &device, const wa::Request &request) override {
    seen_id = device.processing_request_id();
    seen_selected = device.selected_credential();
    seen_kind = static_cast<int>(request.kind());
    if (behaviour == "throw") throw std::runtime_error("key fault");
    if (behaviour == "error") return wuk::err(std::string("Cannot get device"));
    return std::string("ok");
  }
  std::string behaviour = "ok";
  std::string seen_id;
  int seen_selected = 0;
  int seen_kind = -1;
};

class WebauthnDeviceProcessing : public MainContextFixture {
 protected:
  std::string process(const std::string &text, std::int32_t type, const std::string &id) {
    auto result = std::make_shared<std::optional<std::string>>();
    auto task = [](std::shared_ptr<wa::WebauthnDevice> d, std::string t, std::int32_t ty, std::string i,
                   std::shared_ptr<std::optional<std::string>> out) -> wuk::rt::Task<void> {
      auto processing = d->process_request(std::move(t), ty, std::move(i));
      *out = co_await std::move(processing);
    };
    wuk::rt::spawn_local(context_, task(device_, text, type, id, result));
    run_until([&] { return result->has_value(); });
    return result->value_or("");
  }

  std::shared_ptr<ScriptedKeys> keys_ = std::make_shared<ScriptedKeys>();
  std::shared_ptr<wa::WebauthnDevice> device_ = std::make_shared<wa::WebauthnDevice>(keys_);
};

json get_request(int id) {
  return {{"operation", "get"},
          {"requestId", id},
          {"request",
           {{"challenge", "Y2g"}, {"rpId", "example.test"}, {"extensions", {{"remoteDesktopClientOverride", {}}}}}}};
}

TEST_F(WebauthnDeviceProcessing, IsUvpaaIsAlwaysFalse) {
  EXPECT_EQ(process(R"({"operation":"is-uvpaa","requestId":9,"request":null})", 1, "x"),
            R"({"operation":"is-uvpaa","requestId":9,"response":{"isUvpaa":false}})");
}

TEST_F(WebauthnDeviceProcessing, KeyWorkSeesFreshStateAndItsAnswerIsSent) {
  device_->set_selected_credential(3);
  device_->cancel_operation();
  EXPECT_EQ(process(get_request(4).dump(), 0, "req-4"), "ok");
  EXPECT_EQ(keys_->seen_id, "req-4");
  EXPECT_EQ(keys_->seen_selected, -1);
  EXPECT_EQ(keys_->seen_kind, 2);
  EXPECT_EQ(device_->processing_request_id(), "");
  EXPECT_FALSE(device_->pin());
}

TEST_F(WebauthnDeviceProcessing, ErrorsAndFaultsAreAnswered) {
  keys_->behaviour = "error";
  EXPECT_EQ(process(get_request(5).dump(), 0, "r"),
            R"({"operation":"get","requestId":5,"response":{"error":"Cannot get device"}})");
  keys_->behaviour = "throw";
  EXPECT_EQ(process(get_request(6).dump(), 0, "r"),
            R"({"operation":"unknown","requestId":6,"response":{"error":"There was a problem executing the thread"}})");
  keys_->behaviour = "ok";  // ready for the next request
  EXPECT_EQ(process(get_request(7).dump(), 0, "r"), "ok");
  EXPECT_EQ(json::parse(process(get_request(7).dump(), 2, "r"))["response"]["error"],
            "Error validating webauthn request - invalid webauthn request type=2");
}

TEST_F(WebauthnDeviceProcessing, PinIsHeldUntilCleared) {
  device_->set_pin("1234");
  EXPECT_EQ(device_->pin(), "1234");
  device_->clear_pin();
  EXPECT_FALSE(device_->pin());
  zul::testing::LogCapture logs;
  device_->set_pin("");  // an empty PIN cancels, and the log says why the request ended
  EXPECT_TRUE(device_->cancelled());
  EXPECT_FALSE(device_->pin());
  const auto lines = logs.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto &r) {
    return r.target == "ZUL:webauthn" && r.level == zul::log::Level::Warn && r.message == "Pin is empty. Cancelling request.";
  }));
}

TEST(WebauthnFido2Errors, TextNamesTheFunction) {
  namespace fido2 = zul::features::webauthn::fido2;
  EXPECT_EQ(fido2::error_text(fido2::InvalidCString{"fido_cred_set_rp"}), "fido_cred_set_rp failed: invalid cstring");
  EXPECT_EQ(fido2::error_text(fido2::Fido{"fido_dev_get_assert", FIDO_ERR_PIN_INVALID}),
            std::string("fido_dev_get_assert failed: ") + fido_strerr(FIDO_ERR_PIN_INVALID));
  fido2::configure_logging();  // no debug level here: the library stays quiet
  zul_webauthn_libfido2_log_handler("line\r\n");
}

}  // namespace
