/*
 * Exercises the logging layer from an emitted event to what its receiver sees: spans and fields
 * are rendered to text, events are filtered by level, and the result goes to a sink. The sink is a
 * capture in memory, GLib, a framework callback, or a bounded queue that a worker thread drains.
 * The subscriber can be installed once per process, so tests that install it run their bodies
 * through in_own_process. The GLib callbacks fill shared vectors under g_mu, and the queue tests
 * keep their inner sink stalled until release() to force a full queue.
 */
#include <glib.h>


#include "helpers.h"

using namespace wt;
namespace L = wuk::log;

TEST(LogSubscriber, RendersSpansFieldsAndMessage) {
  // Exactly these lines: no record of another test's workers.
  in_own_process([] {
    auto logs = capture_logs();
    {
      L::Span reader(L::Level::Info, "t", "reader", {L::num("id", 7)});
      // The guard keeps the span current until the block closes, so reader prefixes the three
      // events inside and not the plain message after it.
      auto e = reader.enter();
      L::emit(L::Level::Error, "ZUL:zul-transport", "boom", {L::num("count", 3)});
      // A field declared empty is left out of the rendered span until record() gives it a value:
      // the first event below shows inner without braces, the second shows inner{name=s1}.
      L::Span inner(L::Level::Info, "t", "inner", {L::empty("name")});
      auto e2 = inner.enter();
      // A text field is quoted and escaped, unlike the display field recorded below, which is
      // printed bare.
      L::emit(L::Level::Info, "x", "m", {L::text("s", "q\"x")});
      inner.record(L::display("name", "s1"));
      L::emit(L::Level::Info, "x", "m2");
    }
    L::emit(L::Level::Info, "x", "plain message");
    auto lines = logs->snapshot();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "reader{id=7}: boom count=3");
    EXPECT_EQ(lines[0].level, L::Level::Error);
    // The target travels beside the text and is not part of the rendered line.
    EXPECT_EQ(lines[0].target, "ZUL:zul-transport");
    EXPECT_EQ(lines[1].text, "reader{id=7}:inner: m s=\"q\\\"x\"");
    EXPECT_EQ(lines[2].text, "reader{id=7}:inner{name=s1}: m2");
    EXPECT_EQ(lines[3].text, "plain message");
  });
}

TEST(LogSubscriber, SecondInstallFailsAndLevelReloads) {
  in_own_process([] {
    auto sink = std::make_shared<CaptureSink>();
    auto h = L::try_global_install_with_sink(sink, L::LevelFilter::Debug);
    ASSERT_TRUE(h.is_ok());
    auto second = L::glib::try_global_install_buffered();
    ASSERT_TRUE(second.is_err());
    EXPECT_EQ(second.error().display(), "cannot install subscriber in global context another one already set");
    // The refused subscriber's buffered sink has stopped and joined its worker.
    GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
    ASSERT_NE(dir, nullptr);
    while (const char *tid = g_dir_read_name(dir)) {
      // GLib allocates the file's content into comm, which g_free releases. A thread that ends
      // between listing and reading makes the read fail, and its entry is skipped.
      gchar *comm = nullptr;
      if (g_file_get_contents((std::string("/proc/self/task/") + tid + "/comm").c_str(), &comm, nullptr, nullptr)) {
        // The kernel ends the name with a newline. Without the strip no name could equal the
        // literal, and this check would pass for a worker that still runs.
        EXPECT_NE(std::string(g_strstrip(comm)), "wuk/buf-sink-0");
        g_free(comm);
      }
    }
    g_dir_close(dir);
    // Trace is more verbose than the installed Debug limit, so this event is filtered out; raising
    // the limit afterwards does not bring it back.
    L::emit(L::Level::Trace, "t", "hidden");
    ASSERT_TRUE(h.value().set_max_level(L::LevelFilter::Trace).is_ok());
    L::emit(L::Level::Trace, "t", "shown");
    EXPECT_EQ(sink->count("hidden"), 0u);
    EXPECT_EQ(sink->count("shown"), 1u);
    // A handle that came from no install has no subscriber to adjust, and reports that as an
    // error.
    L::MaxLevelHandle orphan;
    EXPECT_EQ(orphan.set_max_level(L::LevelFilter::Info).error().display(), "cannot reload max level");
  });
}

namespace {
struct GlibRecord {
  GLogLevelFlags level;
  std::string domain, message;
};
// Guards both record vectors, this one and g_domain_records.
std::mutex g_mu;
std::vector<GlibRecord> g_records;
GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer) {
  GlibRecord r{level, {}, {}};
  for (gsize i = 0; i < n; ++i) {
    std::string key = fields[i].key;
    // GLib gives a negative length for a nul-terminated value; otherwise the length counts the
    // bytes, and no terminator may be assumed.
    std::string value = fields[i].length < 0 ? std::string(static_cast<const char *>(fields[i].value))
                                             : std::string(static_cast<const char *>(fields[i].value),
                                                           static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") r.domain = value;
    if (key == "MESSAGE") r.message = value;
  }
  std::lock_guard l(g_mu);
  g_records.push_back(r);
  return G_LOG_WRITER_HANDLED;
}
}  // namespace

TEST(GlibSink, LevelsDomainAndPercentSigns) {
  in_own_process([] {
    // GLib accepts a writer function only once in a process, which is one more reason for the
    // process of its own.
    g_log_set_writer_func(writer, nullptr, nullptr);
    auto h = L::glib::try_global_install();
    ASSERT_TRUE(h.is_ok());
    // The subscriber's limit is opened fully, so that the missing trace record below is the sink's
    // doing and not the filter's.
    ASSERT_TRUE(h.value().set_max_level(L::LevelFilter::Trace).is_ok());
    L::emit(L::Level::Trace, "ZUL:zul-transport", "not for glib");
    // The percent signs must arrive unchanged, which shows that the message is not used as a
    // format string.
    L::emit(L::Level::Debug, "ZUL:zul-transport", "d %s %d");
    L::emit(L::Level::Info, "ZUL:zul-transport", "i");
    L::emit(L::Level::Warn, "ZUL:zul-transport", "w");
    L::emit(L::Level::Error, "ZUL:zul-transport", "e");
    // writer locks the same non-recursive mutex, so this lock is taken only after the last emit.
    std::lock_guard l(g_mu);
    ASSERT_EQ(g_records.size(), 4u);
    EXPECT_EQ(g_records[0].message, "d %s %d");
    EXPECT_EQ(g_records[0].domain, "ZUL:zul-transport");
    // The mask removes flag bits such as the fatal and recursion flags, leaving the bare level.
    EXPECT_EQ(g_records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_DEBUG);
    EXPECT_EQ(g_records[1].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_INFO);
    EXPECT_EQ(g_records[2].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(g_records[3].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL) << "never GLib's fatal error level";
  });
}

namespace {
std::vector<GlibRecord> g_domain_records;
void domain_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  std::lock_guard l(g_mu);
  g_domain_records.push_back(GlibRecord{level, domain != nullptr ? domain : "", message != nullptr ? message : ""});
}
}  // namespace

// An embedder that catches the transport's domain with GLib's own handler
// (g_log_set_handler) gets its lines, as it gets any library's.
TEST(GlibSink, ADomainHandlerOfTheEmbedderReceivesTheLines) {
  in_own_process([] {
    // GLib calls such a handler for messages sent through g_log(), not for structured ones, so the
    // sink's lines have to take that path. A handler matches only if its mask covers each bit of
    // the message's level, hence the two flags beside the level mask.
    g_log_set_handler("ZUL:zul-transport",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      domain_handler, nullptr);
    auto h = L::glib::try_global_install();
    ASSERT_TRUE(h.is_ok());
    L::emit(L::Level::Info, "ZUL:zul-transport", "to the domain 100%s");
    L::emit(L::Level::Error, "ZUL:zul-transport", "an error");
    std::lock_guard l(g_mu);
    ASSERT_EQ(g_domain_records.size(), 2u);
    EXPECT_EQ(g_domain_records[0].domain, "ZUL:zul-transport");
    EXPECT_EQ(g_domain_records[0].message, "to the domain 100%s");
    EXPECT_EQ(g_domain_records[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_INFO);
    EXPECT_EQ(g_domain_records[1].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
  });
}

TEST(GlibSink, FrameworkLoggingSetUpInstallsIt) {
  in_own_process([] {
    g_log_set_writer_func(writer, nullptr, nullptr);
    ASSERT_TRUE(L::init_tracing_logging(false).is_ok());
    // The other argument value makes no difference: whichever call comes first holds the
    // process-wide place.
    auto second = L::init_tracing_logging(true);
    ASSERT_TRUE(second.is_err());
    EXPECT_EQ(second.error().display(), "cannot install subscriber in global context another one already set");
    L::emit(L::Level::Info, "ZUL:zul-transport", "through the set-up");
    std::lock_guard l(g_mu);
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].message, "through the set-up");
  });
}

namespace {
// An inner sink that can be stalled, and that fails on request.
struct SlowSink final : L::Sink {
  std::mutex m;
  std::condition_variable cv;
  // Starts stalled, so that a queue in front of this sink can fill before the test calls
  // release().
  bool stalled = true;
  std::vector<std::string> got;
  void on_event(const L::Metadata &, std::string_view text) override {
    std::unique_lock l(m);
    cv.wait(l, [&] { return !stalled; });
    // Thrown before the push, so "fail" is never recorded. Unwinding frees the mutex, and the next
    // event can enter.
    if (text == "fail") throw std::runtime_error("inner sink broke");
    got.push_back(std::string(text));
  }
  void release() {
    std::lock_guard l(m);
    stalled = false;
    cv.notify_all();
  }
};
}  // namespace

TEST(BufferedSink, StalledInnerSinkKeepsOrderAndFlushWaits) {
  auto inner = std::make_shared<SlowSink>();
  auto sink = L::BufferedSink::with_capacity(inner, 4096);
  // More events than the 4096 slots, so the producer meets a full queue if the sink stays stalled
  // long enough.
  constexpr int kEvents = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) sink->on_event(L::Metadata{L::Level::Info, "t"}, std::to_string(i));
  });
  // Only gives the queue time to fill; the checks below hold whatever the timing.
  std::this_thread::sleep_for(20ms);
  inner->release();
  // The producer is joined before the flush, so that the flush covers all 5000 events.
  producer.join();
  sink->flush();
  {
    std::lock_guard l(inner->m);
    ASSERT_EQ(inner->got.size(), static_cast<std::size_t>(kEvents)) << "a plain thread waits: nothing dropped";
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(inner->got[i], std::to_string(i));
  }
  EXPECT_EQ(sink->dropped(), 0u);
}

TEST(BufferedSink, RuntimeThreadsNeverWaitIndefinitelyAndFailuresAreCounted) {
  auto inner = std::make_shared<SlowSink>();
  auto sink = L::BufferedSink::with_capacity(inner, 2);
  // A runtime thread facing a full queue drops and counts after a short wait.
  run([](std::shared_ptr<L::BufferedSink> s) -> Task<void> {
    for (int i = 0; i < 6; ++i) s->on_event(L::Metadata{L::Level::Info, "t"}, "r" + std::to_string(i));
    co_return;
  }(sink));
  // Of six events, one can be with the stalled worker and two in the queue, so at least 6 - 1 - 2
  // = 3 are dropped. If the worker is slow to take the first, more are.
  EXPECT_GE(sink->dropped(), 3u);
  // Must come before the next events: this is a plain thread, which waits for room instead of
  // dropping, and would hang on a stalled sink.
  inner->release();
  sink->on_event(L::Metadata{L::Level::Info, "t"}, "fail");
  sink->on_event(L::Metadata{L::Level::Info, "t"}, "after");
  sink->flush();
  EXPECT_EQ(sink->failed(), 1u) << "a failing inner sink does not stop the process";
  std::lock_guard l(inner->m);
  // "after" arriving last shows that the worker outlived the exception and that the note about
  // drops was written before it.
  EXPECT_EQ(inner->got.back(), "after");
  std::size_t notes = 0;
  for (auto &g : inner->got)
    if (g.find("Buffered log sink full") != std::string::npos) ++notes;
  EXPECT_EQ(notes, 1u) << "the drop is said once";
}

TEST(BufferedSink, CapacityZeroHandsEachEventOverToTheWorker) {
  auto inner = std::make_shared<SlowSink>();
  auto sink = L::BufferedSink::with_capacity(inner, 0);
  // The worker takes the first event and stalls in the inner sink with it.
  sink->on_event(L::Metadata{L::Level::Info, "t"}, "first");
  std::atomic<bool> second_returned{false};
  std::thread producer([&] {
    sink->on_event(L::Metadata{L::Level::Info, "t"}, "second");
    second_returned = true;
  });
  std::this_thread::sleep_for(100ms);
  // The pause gives the producer time to return too early; a slow machine cannot make this check
  // fail.
  EXPECT_FALSE(second_returned) << "nothing waits in a hand-over queue: the sender waits for the worker";
  inner->release();
  producer.join();
  EXPECT_TRUE(second_returned);
  sink->flush();
  std::lock_guard l(inner->m);
  EXPECT_EQ(inner->got, (std::vector<std::string>{"first", "second"}));
}

TEST(BufferedSink, ThreadNames) {
  // The first two sinks of the process.
  in_own_process([] {
    // Both sinks must stay alive during the scan below, since a sink's worker ends with it.
    auto a = L::BufferedSink::with_capacity(std::make_shared<CaptureSink>(), 4);
    auto b = L::BufferedSink::with_capacity(std::make_shared<CaptureSink>(), 4);
    bool found0 = false, found1 = false;
    GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
    ASSERT_NE(dir, nullptr);
    while (const char *tid = g_dir_read_name(dir)) {
      gchar *comm = nullptr;
      std::string path = std::string("/proc/self/task/") + tid + "/comm";
      if (g_file_get_contents(path.c_str(), &comm, nullptr, nullptr)) {
        std::string name = g_strstrip(comm);
        // The name has 14 characters and fits the 15 that Linux keeps of a thread name, so it can
        // be compared whole.
        found0 |= name == "wuk/buf-sink-0";
        found1 |= name == "wuk/buf-sink-1";
        g_free(comm);
      }
    }
    g_dir_close(dir);
    EXPECT_TRUE(found0);
    EXPECT_TRUE(found1);
  });
}

#include <zul/core/log-setup.hpp>

TEST(LogSubscriber, TransportEventsReachTheFrameworkCallback) {
  in_own_process([] {
    // The callback shares ownership of the list and its mutex, so they live as long as the logging
    // set-up keeps the callback.
    auto seen = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    auto mu = std::make_shared<std::mutex>();
    auto r = zul::log::setup_logging_with_callback(
        [seen, mu](const zul::log::Record &rec) {
          std::lock_guard l(*mu);
          seen->emplace_back(std::string(rec.target), std::string(rec.message));
        },
        "debug");
    // The result is an optional error text: empty means success.
    ASSERT_FALSE(r.has_value()) << *r;
    L::Span span(L::Level::Info, "t", "stream", {L::display("name", "s7")});
    {
      auto e = span.enter();
      L::emit(L::Level::Info, L::kTransportTarget, "Stream closed");
    }
    // A transport LogSink line goes straight to the framework's facade too.
    L::LogSink().on_event(L::Metadata{L::Level::Warn, "ZUL:zul-transport"}, "direct line");
    std::lock_guard l(*mu);
    bool via_glib = false, direct = false;
    for (auto &[target, message] : *seen) {
      // Searches for a substring and accumulates over the records, so other lines and extra text
      // around the message do not matter.
      via_glib |= target == "ZUL:zul-transport" && message.find("stream{name=s7}: Stream closed") != std::string::npos;
      direct |= target == "ZUL:zul-transport" && message.find("direct line") != std::string::npos;
    }
    EXPECT_TRUE(via_glib);
    EXPECT_TRUE(direct);
  });
}
