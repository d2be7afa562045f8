// The extension record against the scripted extension on real pipes: frame
// limits, the requests' answers and refusals, the limiters, the write
// deadline, termination.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "extension_test_support.hpp"
#include "extensions/extension_private.hpp"
#include "extensions/protocol/extension_protocol.hpp"
#include "support/hex.hpp"

namespace ext = zul::features::extensions;
using ext::test::ScriptedExtension;

namespace {

// logged() looks under this target alone. The rate limiters log under
// "ZUL:extensions-rate-limiter", so a test that wants their lines has to search for that target
// itself.
constexpr const char *kRecTarget = "ZUL:extensions-extension";

// The hex of an extension frame whose body is a GetZulInfoRequest of exactly
// `body_size` bytes.
std::string rec_info_frame_of(std::size_t body_size, std::string &id) {
  // The body size is found by trial because it does not grow evenly with the id. Protobuf lengths
  // are varints, so going from 127 to 128 bytes makes a length field one byte longer and the body
  // jumps over a size. If no id gives exactly body_size, the result is an empty string, which the
  // caller has to check.
  for (std::size_t k = 1; k < body_size; ++k) {
    id.assign(k, 'r');
    Zul__Extensions__GetZulInfoRequest info = ZUL__EXTENSIONS__GET_ZUL_INFO_REQUEST__INIT;
    Zul__Extensions__Request r = ZUL__EXTENSIONS__REQUEST__INIT;
    // The message structs borrow the id's buffer and point at one another, so they have to stay
    // alive until encode_frame returns. The pointer is taken again in each round because assign()
    // may move the buffer.
    r.request_id = id.data();
    r.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_GET_ZUL_INFO_REQUEST;
    r.get_zul_info_request = &info;
    Zul__Extensions__ExtensionMessage m = ZUL__EXTENSIONS__EXTENSION_MESSAGE__INIT;
    m.msg_case = ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST;
    m.request = &r;
    wuk::Bytes frame = ext::encode_frame(m);
    // A frame is a four-byte length followed by the body, so a 1024-byte body makes a frame of
    // 1028 bytes. On return, id still holds the value that fitted, and the caller uses it to name
    // the response it expects.
    if (frame.size() - 4 == body_size) return zul::test::to_hex(frame.data(), frame.size());
  }
  return {};
}

// Runs one record at a time against a scripted child process. A test writes the script, calls
// start(), and then checks two things: the report the child writes about what it received, and the
// record's log lines. The record works from the main loop, so anything not logged within a direct
// call has to be awaited with a helper that runs the loop.
class ExtensionRecordTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Tests that loop over cases release their record themselves and set the pointer to null,
    // which keeps it from being released twice here. A record that has already stopped by itself
    // can be stopped again, since a second stop only logs.
    if (record_ != nullptr) {
      zul_extensions_extension_stop(record_, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION);
      // Let the child's exit and the reader's end release their references.
      zul::testing::iterate_for(std::chrono::milliseconds(50));
      zul_extensions_extension_unref(record_);
    }
    // Released last, after the record that was started on it.
    g_object_unref(processor_);
  }

  // The record gets extension id 3 and connection id 7. Signals emitted by the tests must carry
  // the same pair to reach it, and the limiters log it as "cid=7 extid=3". An ASSERT that fails in
  // here leaves only this helper, so the test body goes on and needs checks of its own.
  void start(const ScriptedExtension &e, bool first_party = false, unsigned kill_after_ms = 5000) {
    e.export_env();
    ZulExtensionManifest *m = e.manifest();
    ASSERT_NE(m, nullptr);
    ZulSoftwareInfo *client = zul_software_info_new("ZUL Client", 2026, 0, 1, "Linux", "x86_64", "host");
    record_ = zul_extensions_extension_new(3, m, nullptr, client, 7, FALSE, nullptr, first_party);
    zul_software_info_unref(client);
    zul_extension_manifest_unref(m);
    // Set before the process starts, so that the whole run uses the test's delays. kill_after_ms
    // is the time between SIGINT and the kill: 100 leads to the line "still running 100 ms after
    // SIGINT". The long default keeps the kill out of tests that are not about it.
    ext::extension_set_timing_for_tests(record_, 20, kill_after_ms);
    GError *error = nullptr;
    ASSERT_TRUE(zul_extensions_extension_start(record_, ZUL_EXTENSIONS_API_PROCESSOR(processor_), &error));
  }

  // New records are moved into seen_ and searched there, so a line can still be found by later
  // checks. Tests that expect the same text in several cases must clear seen_ in between, or a
  // line from the previous case would satisfy the next one.
  bool logged(const std::string &text) { return ext::test::ext_has_log(logs_, seen_, kRecTarget, text); }
  bool wait_log(const std::string &text, int ms = 10000) {
    return zul::testing::iterate_until([&] { return logged(text); }, std::chrono::milliseconds(ms));
  }

  zul::test::TempDir dir_;
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> seen_;
  ZulTestApiProcessor *processor_ = zul_test_api_processor_new();
  ZulExtensionsExtension *record_ = nullptr;
};

TEST_F(ExtensionRecordTest, FramesAtAndBeyondTheLengthLimits) {
  std::string id;
  const std::string frame_1024 = rec_info_frame_of(1024, id);
  ASSERT_FALSE(frame_1024.empty());
  // The second case sends nothing but a length: 01 04 00 00 is little-endian for 1 + 4 * 256 =
  // 1025. No body follows, so the refusal must come from the length itself. The first case is a
  // complete frame at the limit and has to be answered.
  struct Case {
    const char *name;
    std::string script;
    const char *log;  // null: answered
  } cases[] = {
      {"1024 bytes", "send " + frame_1024 + "\nexpect-response " + id + "\nsleep 60000\n", nullptr},
      {"1025 bytes", "send 01040000\nsleep 60000\n", "Message length is too long"},
      {"zero length", "send 00000000\nsleep 60000\n", "Message length is zero"},
      // Exiting closes standard output: the process is gone before the read
      // error's SIGINT, so its own status is the one reported (closing
      // first and exiting after raced that signal on a loaded machine).
      {"stdout closed, exit 0", "exit 0\n", "Pipe closed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    ScriptedExtension e(dir_, "frames", c.script);
    // The cases share a directory and a script name, so a report left by the previous case could
    // satisfy this one's waits.
    g_unlink(e.report_path.c_str());
    start(e);
    if (c.log == nullptr) {
      EXPECT_TRUE(e.wait_prefix("response " + id + " 1 10 role=1,pid=" + std::to_string(::getpid()) + ",sdk=1.1.0"));
    } else {
      EXPECT_TRUE(wait_log(std::string("Failed to read from extension pipe connection: ") + c.log));
      EXPECT_TRUE(wait_log("for reason ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR"));
    }
    // This is the one script that ends by itself. The others sleep for a minute and are ended from
    // outside, so they have no exit status of their own to check.
    if (std::string(c.name) == "stdout closed, exit 0") {
      EXPECT_TRUE(wait_log("Extension 'frames' process terminated (status: 0)"));
    }
    // start() overwrites record_, so each case has to stop and release its record before the next
    // begins. The short loop run gives the child's exit time to arrive before the reference is
    // dropped.
    zul_extensions_extension_stop(record_, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION);
    zul::testing::iterate_for(std::chrono::milliseconds(20));
    zul_extensions_extension_unref(record_);
    record_ = nullptr;
  }
}

// Each setup waits for its answer before the next is sent, so four channels are open when the
// fifth is asked for. The number after the request id tells the outcomes apart: 1 for c1 to c4, 15
// for the channel over the limit and 13 for a missing name or an unknown channel.
TEST_F(ExtensionRecordTest, SetupRefusalsAndTheFifthChannel) {
  std::string script;
  for (int i = 1; i <= 5; ++i)
    script += "request s" + std::to_string(i) + " setup c" + std::to_string(i) + "\nexpect-response s" +
              std::to_string(i) + "\n";
  script += "request e setup -\nexpect-response e\n";
  script += "request n close never\nexpect-response n\nrequest n2 close -\nexpect-response n2\nsleep 60000\n";
  ScriptedExtension e(dir_, "five", script);
  start(e);
  // n2 is the last request in the script. Once its answer is in the report the earlier ones are
  // too, so the checks below need not wait.
  ASSERT_TRUE(e.wait_prefix("response n2 "));
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(e.has_line("response s" + n + " 1 20 c" + n)) << n;
    EXPECT_TRUE(e.has_line("setup c" + n + " /tmp/test-relay 32")) << n;
  }
  EXPECT_TRUE(e.has_line("response s5 15 20 c5"));
  EXPECT_TRUE(e.has_line("response e 13 20 -"));  // no name in the payload
  EXPECT_TRUE(e.has_line("response n 13 21 never"));
  EXPECT_TRUE(e.has_line("response n2 13 21 -"));
  // Four, not six: the fifth channel and the nameless setup were refused by the record before the
  // processor saw them.
  EXPECT_EQ(zul_test_api_processor_setups(processor_).size(), 4u);
  EXPECT_TRUE(logged("Too many outstanding virtual channels"));
}

// The counterpart of the test above. The limit of four does not count setups that are still
// pending, so with the processor holding its answers all five requests get through to it.
TEST_F(ExtensionRecordTest, FiveSetupsBeforeAnyCompletesAllReachTheProcessor) {
  zul_test_api_processor_hold_setups(processor_, true);
  std::string script;
  for (int i = 1; i <= 5; ++i) script += "request s" + std::to_string(i) + " setup c" + std::to_string(i) + "\n";
  script += "expect-response s5\nsleep 60000\n";
  ScriptedExtension e(dir_, "pending", script);
  start(e);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return zul_test_api_processor_setups(processor_).size() == 5; }));
  zul_test_api_processor_release_setups(processor_);
  // Here the fifth channel is granted with 1, whereas it gets 15 when four channels are already
  // open.
  EXPECT_TRUE(e.wait_line("response s5 1 20 c5"));
}

// A first-party extension's channels go to the processor under "zul", with its own namespace
// folded into the name: "ns.example" and "chat" become "zul::ns.example:chat". A third party keeps
// its namespace, and is refused with 14 if that is "zul" or empty. The answer carries the bare
// name "chat" in all five cases.
TEST_F(ExtensionRecordTest, NamespacesByParty) {
  struct Case {
    const char *ns;
    bool first_party;
    const char *line;
    const char *full_name;
  } cases[] = {
      {"zul", false, "response a 14 20 chat", nullptr},
      {"", false, "response a 14 20 chat", nullptr},
      {"zul", true, "response a 1 20 chat", "zul::zul:chat"},
      {"ns.example", true, "response a 1 20 chat", "zul::ns.example:chat"},
      {"ns.example", false, "response a 1 20 chat", "ns.example::chat"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ns) + (c.first_party ? " first" : " third"));
    // A new processor for each case, so that its list of setups starts empty and the counts below
    // belong to this case alone. The previous record is already gone at this point.
    g_object_unref(processor_);
    processor_ = zul_test_api_processor_new();
    ScriptedExtension e(dir_, "ns", "request a setup chat\nexpect-response a\nsleep 60000\n", c.ns);
    g_unlink(e.report_path.c_str());
    start(e, c.first_party);
    EXPECT_TRUE(e.wait_line(c.line));
    if (c.full_name != nullptr) {
      ASSERT_EQ(zul_test_api_processor_setups(processor_).size(), 1u);
      EXPECT_EQ(zul_test_api_processor_setups(processor_)[0], c.full_name);
    } else {
      // A null full_name marks a refusal, which must happen before the processor is asked.
      EXPECT_TRUE(zul_test_api_processor_setups(processor_).empty());
    }
    zul_extensions_extension_stop(record_, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION);
    zul::testing::iterate_for(std::chrono::milliseconds(20));
    zul_extensions_extension_unref(record_);
    record_ = nullptr;
  }
}

TEST_F(ExtensionRecordTest, FirstPartyChannelEventsCarryTheAskedName) {
  ScriptedExtension e(dir_, "chat",
                      "request a setup chat\nexpect-response a\nexpect-event ready chat\nexpect-event closed chat\n"
                      "request b close chat\nexpect-response b\nsleep 60000\n");
  start(e, true);
  ASSERT_TRUE(e.wait_line("response a 1 20 chat"));
  // Another extension's channel and an unknown one are not this one's.
  zul_test_api_processor_emit(processor_, "virtual-channel-connected", 7, 4, "zul", "ns.example:chat");
  // The ids are right but this name was never set up, so the record logs it and sends no event.
  // The signal before it differs in the extension id, 4 instead of 3.
  zul_test_api_processor_emit(processor_, "virtual-channel-connected", 7, 3, "zul", "ns.example:other");
  zul_test_api_processor_emit(processor_, "virtual-channel-connected", 7, 3, "zul", "ns.example:chat");
  // The signal named "ns.example:chat" but the event says "chat": the namespace folded in at setup
  // is taken off again on the way back.
  ASSERT_TRUE(e.wait_line("event ready chat"));
  zul_test_api_processor_emit(processor_, "virtual-channel-disconnected", 7, 3, "zul", "ns.example:chat");
  ASSERT_TRUE(e.wait_line("event closed chat"));
  // Closed by the event: the close request finds no channel.
  EXPECT_TRUE(e.wait_line("response b 13 21 chat"));
  EXPECT_TRUE(logged("Virtual channel 'zul::ns.example:other' connected, but not expected"));
}

// Sixty is deliberately above the fifty errors that stop an extension in a later test. If answers
// for an unknown kind were counted as errors, the record would stop before k59 was answered.
TEST_F(ExtensionRecordTest, UnassignedKindIsNotImplementedAndNotCounted) {
  std::string script;
  for (int i = 0; i < 60; ++i) script += "request k" + std::to_string(i) + " kind12\n";
  script += "expect-response k59\nrequest m metric x 1 1\nexpect-response m\n"
            "request c cursor 1 2\nexpect-response c\nrequest ce cursor-empty\nexpect-response ce\n"
            "request i inside -3 4\nexpect-response i\nsleep 60000\n";
  ScriptedExtension e(dir_, "kinds", script);
  start(e);
  ASSERT_TRUE(e.wait_prefix("response i "));
  EXPECT_TRUE(e.has_line("response k0 12 0 -"));
  EXPECT_TRUE(e.has_line("response k59 12 0 -"));
  EXPECT_TRUE(e.has_line("response m 12 0 -"));   // third party: no metrics
  EXPECT_TRUE(e.has_line("response c 12 30 -"));  // the processor has no cursor
  EXPECT_TRUE(e.has_line("response ce 13 30 -"));
  EXPECT_TRUE(e.has_line("response i 12 32 -"));
  EXPECT_FALSE(logged("TOO_MANY_ERRORS"));
}

TEST_F(ExtensionRecordTest, FirstPartyMetricsAreNotEnabled) {
  ScriptedExtension e(dir_, "metrics", "request m metric x 1 1\nexpect-response m\nsleep 60000\n");
  start(e, true);
  EXPECT_TRUE(e.wait_line("response m 12 0 -"));
  // A third party gets the same answer to a metric request, so the answer alone does not tell the
  // reason. The log line does.
  EXPECT_TRUE(logged("UpdateMetricRequest: the metrics of extensions are not enabled"));
}

TEST_F(ExtensionRecordTest, TheFiftiethErrorStopsTheExtensionUnsent) {
  // The stop interrupts the child, which has to survive that long enough to notice that its input
  // was closed and report "eof". The fifty nameless setups are sent without waiting for answers,
  // so that they fall within the limiter's one-second window.
  std::string script = "ignore-sigint\n";
  for (int i = 1; i <= 50; ++i) script += "request e" + std::to_string(i) + " setup -\n";
  script += "expect-response e50\n";
  ScriptedExtension e(dir_, "errors", script);
  start(e);
  ASSERT_TRUE(wait_log("for reason ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_ERRORS"));
  // The stop closes the extension's input.
  ASSERT_TRUE(e.wait_line("eof"));
  // Answers still queued at the stop are not written either.
  EXPECT_TRUE(e.has_line("response e1 13 20 -"));
  // The fiftieth refusal is the one that triggers the stop, so its answer must not go out.
  // Checking without a wait is sound here, because "eof" means the child has nothing left to read.
  EXPECT_FALSE(e.has_prefix("response e50 "));
}

// Each limiter's count is logged under its extension's prefix, so that the
// lines of two extensions (or two connections) can be told apart.
TEST_F(ExtensionRecordTest, TheLimitersNameTheirExtension) {
  // One nameless setup is enough for both limiters: it counts as a request, and its refusal counts
  // as an error.
  ScriptedExtension e(dir_, "limits", "request a setup -\nexpect-response a\nsleep 60000\n");
  start(e);
  ASSERT_TRUE(e.wait_prefix("response a "));
  const auto limiter_logged = [&](const std::string &text) {
    return zul::testing::iterate_until(
        [&] { return ext::test::ext_has_log(logs_, seen_, "ZUL:extensions-rate-limiter", text); },
        std::chrono::milliseconds(10000));
  };
  EXPECT_TRUE(limiter_logged("cid=7 extid=3 - Requests in last second: 1"));
  EXPECT_TRUE(limiter_logged("cid=7 extid=3 - Errors in last second: 1"));
}

// The script sleeps first so that the early signal is emitted well before the subscription is
// asked for.
TEST_F(ExtensionRecordTest, StreamingViewsOnlyAfterSubscribing) {
  ScriptedExtension e(dir_, "views", "sleep 300\nrequest v views\nexpect-response v\nexpect-event views\nsleep 60000\n");
  start(e);
  GPtrArray *none = g_ptr_array_new();
  g_signal_emit_by_name(processor_, "streaming-views-changed", none);  // before subscribing: not sent
  ASSERT_TRUE(e.wait_line("response v 1 31 views=1"));
  g_signal_emit_by_name(processor_, "streaming-views-changed", none);
  EXPECT_TRUE(e.wait_line("event views 0"));
  g_ptr_array_unref(none);
  // Counting the lines, rather than looking for one, shows that the early signal was not kept and
  // delivered after the subscription.
  int views_events = 0;
  for (const auto &l : e.report()) views_events += l.rfind("event views", 0) == 0;
  EXPECT_EQ(views_events, 1);
}

TEST_F(ExtensionRecordTest, AWriteThatStallsForASecondStopsTheExtension) {
  ScriptedExtension e(dir_, "stall", "request v views\nexpect-response v\nsleep 60000\n");
  start(e);
  ASSERT_TRUE(e.wait_line("response v 1 31 views=1"));
  // Events larger than the pipe holds, which the extension never reads.
  GPtrArray *many = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(zul_extensions_streaming_view_free));
  ZulExtensionsRect area{1, 2, 3, 4};
  ZulExtensionsPoint offset{5, 6};
  // A Linux pipe holds 65,536 bytes by default, so 4000 views overfill it once a view takes about
  // 17 bytes when encoded. The signal is emitted three times for further margin.
  for (int i = 0; i < 4000; ++i) g_ptr_array_add(many, zul_extensions_streaming_view_new(i, &area, &offset, FALSE, nullptr, 2.0));
  for (int i = 0; i < 3; ++i) g_signal_emit_by_name(processor_, "streaming-views-changed", many);
  g_ptr_array_unref(many);
  const gint64 t0 = g_get_monotonic_time();
  ASSERT_TRUE(wait_log("Timeout writing message to extension pipe connection"));
  // The clock is read after the signals, when the write may already be under way, so the bound is
  // a little below the full second: 900 * 1000 microseconds is 0.9 s.
  EXPECT_GE(g_get_monotonic_time() - t0, 900 * 1000);
  EXPECT_TRUE(wait_log("for reason ZUL_EXTENSIONS_EXTENSION_STOP_REASON_WRITE_TIMEOUT"));
}

TEST_F(ExtensionRecordTest, ABrokenPipeOnlyClosesTheOutput) {
  // The extension stops reading (its end of our pipe closed) but lives on:
  // the next frame meets the closed pipe.
  ScriptedExtension e(dir_, "gone", "request v views\nexpect-response v\nclose-stdin\nsleep 5000\n");
  start(e);
  ASSERT_TRUE(wait_log("GetStreamingViewsRequest successfully executed"));
  // Both waits are needed before the signal. Without the subscription no event would be written,
  // and before the child closes its end the pipe would still accept the frame.
  ASSERT_TRUE(e.wait_prefix("stdin closed"));
  GPtrArray *none = g_ptr_array_new();
  g_signal_emit_by_name(processor_, "streaming-views-changed", none);
  g_ptr_array_unref(none);
  EXPECT_TRUE(wait_log("Failed to send message"));
  EXPECT_FALSE(logged("WRITE_TIMEOUT"));
}

// The wait comes from the manifest and is capped: 3 is logged as 3 s, but 30 as 10 s. With 0 the
// process is terminated within the stop call itself. The last case ignores SIGINT and so has to be
// killed after the 100 ms passed to start().
TEST_F(ExtensionRecordTest, TerminationWaitsAndTheKillAfterInterrupt) {
  struct Case {
    const char *timeout;
    const char *waits;  // null: at once
    const char *script;
    const char *exit_line;
  } cases[] = {
      {"0", nullptr, "sleep 60000\n", "process terminated (killed)"},
      {"3", "Will terminate extension in 3 s", "sleep 60000\n", "process terminated (killed)"},
      {"30", "Will terminate extension in 10 s", "sleep 60000\n", "process terminated (killed)"},
      {"0", nullptr, "ignore-sigint\nsleep 60000\n", "still running 100 ms after SIGINT, killing it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.timeout) + " " + c.script);
    seen_.clear();
    ScriptedExtension e(dir_, "term", c.script, "ns.example", c.timeout);
    g_unlink(e.report_path.c_str());
    start(e, false, 100);
    // The last script must have run its ignore-sigint line before the stop. Otherwise SIGINT would
    // end it, and the line about the kill would not be logged.
    ASSERT_TRUE(e.wait_prefix("started"));
    zul::testing::iterate_for(std::chrono::milliseconds(100));  // the script is running
    EXPECT_TRUE(zul_extensions_extension_stop(record_, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION));
    if (c.waits != nullptr) {
      // Checked without running the loop, so these lines must have been written by the stop call
      // itself. The second check shows that a waiting stop has not yet touched the process.
      EXPECT_TRUE(logged(c.waits));
      EXPECT_FALSE(logged("Terminating extension process"));
    } else {
      EXPECT_TRUE(logged("Terminating extension process"));
    }
    EXPECT_TRUE(wait_log(c.exit_line));
    EXPECT_TRUE(wait_log("process terminated (killed)"));
    // A second stop only logs.
    seen_.clear();
    EXPECT_TRUE(zul_extensions_extension_stop(record_, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_NONE));
    EXPECT_TRUE(logged("Stopping extension 'term' for reason ZUL_EXTENSIONS_EXTENSION_STOP_REASON_NONE"));
    // seen_ was cleared after the first stop, so a hit here would mean that the second one closed
    // the stream again.
    EXPECT_FALSE(logged("Closing output stream"));
    // Once the process has ended there is no pid to hand out: the call returns null and logs why.
    EXPECT_EQ(zul_extensions_extension_get_pid(record_), nullptr);
    EXPECT_TRUE(logged("Cannot get pid, not started"));
    zul_extensions_extension_unref(record_);
    record_ = nullptr;
  }
}

TEST_F(ExtensionRecordTest, InfoListsTheOpenChannels) {
  ScriptedExtension e(dir_, "info", "request a setup chat\nexpect-response a\nsleep 60000\n");
  start(e);
  ASSERT_TRUE(e.wait_line("response a 1 20 chat"));
  // The caller owns this string and frees it below. The info object carries the pid as text too,
  // hence the string comparison.
  char *pid = zul_extensions_extension_get_pid(record_);
  ASSERT_NE(pid, nullptr);
  ZulExtensionInfo *info = zul_extensions_extension_get_info(record_);
  EXPECT_STREQ(zul_extension_info_get_name(info), "info");
  EXPECT_STREQ(zul_extension_info_get_virtual_channel_namespace(info), "ns.example");
  EXPECT_STREQ(zul_extension_info_get_pid(info), pid);
  ASSERT_EQ(zul_extension_info_get_n_virtual_channel_info(info), 1u);
  EXPECT_STREQ(zul_virtual_channel_info_get_name(zul_extension_info_get_virtual_channel_info(info, 0)), "chat");
  zul_extension_info_unref(info);
  g_free(pid);
}

}  // namespace
