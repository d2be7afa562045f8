// ZulPrinter on a real redirection channel against the test server's half:
// the service status and the user's switch, job announcements and their
// limit, documents fetched from an HTTPS resource server through a real
// resource handler, the print step's answer (the confirmation seam stands
// in for the dialog) and the temporary file's removal in every case.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <zul/features/printer.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/resource_http_server.hpp>

#include "printer_local.h"
#include "redirection_test_fixture.hpp"
#include "support/pdf.hpp"
#include "support/temp_dir.h"

namespace zul::features::redirection::test {
namespace {

namespace pc = zul::features::printer_component;
namespace prn = zul::features::printer;
using zul::log::Level;

// Drives a ZulPrinter from both of its ends: the server half announces jobs and changes the
// status, while a resource handler brings the documents. A printed job passes through a fixed
// path: the announcement, the printer's retrieve message, the notice to the handler, the download,
// the confirmation seam and the deletion of the file. The fixture's lists collect what came out at
// the seam and the signals, and tests that loop over rows clear them between rows. The
// confirmation function belongs to the process and not to a printer, so whoever sets it must also
// reset it. The tests at the end need no printer and call the print task and the local helpers
// directly.
constexpr std::int32_t kPcService = 1;
constexpr std::int32_t kPcNotAvailable = 0, kPcAvailable = 1, kPcActive = 2, kPcBusy = 3;
// These are field numbers of the client envelope, the same as protocol::Case 30 to 33, and are
// compared with the `field` of each message the server half received.
constexpr std::uint32_t kPcInit = 30, kPcConfig = 31, kPcRetrieve = 32, kPcUninit = 33;

// `existed` has to be sampled while the print step is being asked: the file is deleted after the
// answer, so a later look at the path could not tell whether it was ever there.
struct SeenPrint {
  prn::PrintRequest request;
  bool existed = false;
};

// Signal handlers and the confirmation function hold a plain pointer to the fixture, so SetUp and
// TearDown must stay paired: each hook added in one has to be removed in the other before the
// fixture goes away.
class PrinterComponentTest : public RdChannelFixture {
 protected:
  void SetUp() override {
    // No CUPS server: detection finds no printers.
    g_setenv("CUPS_SERVER", (folder_.path() + "/no-cups.sock").c_str(), TRUE);
    // Comes after the variable is set, because g_setenv must not run while other threads may read
    // the environment, and before the printer is given channel_, which the base fixture provides.
    RdChannelFixture::SetUp();
    printer_ = pc::printer_new();
    // The unary plus turns the captureless lambda into a function pointer, which G_CALLBACK can
    // cast. The fixture travels as the user data, which is also the key TearDown disconnects by.
    g_signal_connect(printer_, "file-printed", G_CALLBACK(+[](ZulPrinter *, const char *id, gpointer d) {
                       static_cast<PrinterComponentTest *>(d)->file_printed_.push_back(id);
                     }),
                     this);
    g_signal_connect(printer_, "notify::enable-printer-redirection", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer d) {
                       ++static_cast<PrinterComponentTest *>(d)->enable_notifies_;
                     }),
                     this);
    pc::set_redirection_channel(printer_, channel_);
    // Answers at once, inside the call, with whatever answer_ holds at that moment, so a test can
    // change the answer from one job to the next without setting the function again.
    prn::set_print_confirmation([this](const prn::PrintRequest &r, std::function<void(prn::PrintOutcome)> done) {
      prints_.push_back(SeenPrint{r, std::filesystem::exists(r.path)});
      done(answer_);
    });
  }

  void TearDown() override {
    // The order matters: first the process-wide function that captured this fixture, then the
    // signal handlers, then the printer itself, and last the base fixture whose channel the
    // printer was using. Disconnecting by data removes both handlers in one call.
    prn::set_print_confirmation(nullptr);
    if (printer_ != nullptr) {
      g_signal_handlers_disconnect_by_data(printer_, this);
      g_clear_object(&printer_);
    }
    RdChannelFixture::TearDown();
  }

  zul::session::ResourceHandler make_handler() {
    zul::session::ResourceHandlerSettings s;
    s.host = "127.0.0.1";
    s.web_port = http_.port();
    s.session_id = "s-1";
    s.download_folder = downloads_.path();
    auto store = zul::session::CertificateStore::new_transient();
    auto cert = zul::session::Certificate::from_der(http_.cert_der());
    // ADD_FAILURE and not an ASSERT macro, since those return without a value and this function
    // has to return a handler.
    if (cert.is_err()) ADD_FAILURE() << "the resource server's certificate does not parse";
    if (cert.is_ok()) store.add("127.0.0.1", cert.value(), false);
    s.certificate_store = store;
    return zul::session::ResourceHandler(std::move(s));
  }

  // The server's announcement of a document ready for download.
  void announce_document(zul::session::ResourceHandler &h, const std::string &id) {
    // A failed ASSERT leaves only this helper; the test that called it goes on and then fails at
    // its next wait.
    ASSERT_TRUE(h.download_resource(7, zul::session::Resource(zul::session::ResourceDomain::Printer, id), "tok",
                                    std::nullopt)
                    .is_ok());
  }

  void status(std::int32_t s) {
    server_->send_status(kPcService, s);
    settle();
  }

  // Keeps the order of arrival and any repeats, so comparing with a list checks which messages
  // came, how many and in what order.
  std::vector<std::uint32_t> fields() {
    std::vector<std::uint32_t> out;
    for (const auto &m : server_->messages()) out.push_back(m.field);
    return out;
  }

  bool downloads_empty() { return std::filesystem::is_empty(downloads_.path()); }

  zul::test::TempDir folder_;
  zul::test::TempDir downloads_;
  zul::testing::ResourceHttpServer http_;
  ZulPrinter *printer_ = nullptr;
  std::vector<std::string> file_printed_;
  std::vector<SeenPrint> prints_;
  prn::PrintOutcome answer_ = wuk::ok;
  int enable_notifies_ = 0;
};

TEST_F(PrinterComponentTest, ServiceStatusAndSwitchDecideWhatIsSent) {
  struct Row {
    std::int32_t status;
    bool enable;
    std::vector<std::uint32_t> sent;
  };
  const std::vector<Row> rows = {
      {kPcAvailable, true, {kPcInit}}, {kPcAvailable, false, {}}, {kPcActive, true, {kPcConfig}},
      {kPcActive, false, {}},        {kPcBusy, true, {}},       {kPcNotAvailable, true, {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(::testing::Message() << "status " << row.status << " enable " << row.enable);
    // Moves to a different status first, so that the row's own status is a real change even when
    // the row before ended on it, as with the two Available rows. Busy sends nothing, as its own
    // row shows; that row starts from NotAvailable instead. The switch is set during this neutral
    // status and the messages are cleared afterwards, so what remains was caused by the row's
    // status alone.
    status(row.status == kPcBusy ? kPcNotAvailable : kPcBusy);
    pc::set_enable_printer_redirection(printer_, row.enable);
    settle();
    server_->clear_messages();
    status(row.status);
    if (!row.sent.empty()) wait_messages(row.sent.size());
    // The wait above ends once the expected number has arrived; settling again lets a surplus
    // message come in too, so that the comparison can catch it.
    settle();
    EXPECT_EQ(fields(), row.sent);
  }
}

TEST_F(PrinterComponentTest, ConfigurationWithoutPrintersCarriesOnlyTheMachineName) {
  pc::set_enable_printer_redirection(printer_, true);
  status(kPcActive);
  wait_messages(1);
  const auto configs = server_->messages_of(kPcConfig);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].machine_name, prn::current_host());
  EXPECT_EQ(configs[0].default_printer, "");
  EXPECT_TRUE(configs[0].printer_names.empty());
  EXPECT_EQ(count_of("ZUL:printer", Level::Info, "0 printers available on '" + prn::current_host() + "' (default: none)"),
            1u);
}

TEST_F(PrinterComponentTest, SwitchingSendsInitOrUninitOnlyWhereItMatters) {
  status(kPcAvailable);
  EXPECT_TRUE(fields().empty());
  pc::set_enable_printer_redirection(printer_, true);
  wait_messages(1);
  EXPECT_EQ(fields(), std::vector<std::uint32_t>{kPcInit});
  EXPECT_EQ(enable_notifies_, 1);
  // The same value again: no notification, nothing sent.
  pc::set_enable_printer_redirection(printer_, true);
  EXPECT_EQ(enable_notifies_, 1);
  // Off while only available sends nothing.
  pc::set_enable_printer_redirection(printer_, false);
  settle();
  EXPECT_EQ(fields(), std::vector<std::uint32_t>{kPcInit});
  pc::set_enable_printer_redirection(printer_, true);
  status(kPcActive);
  // Three messages since the start: Init from the first switch on, Init again from the second one,
  // and the configuration once the status becomes Active.
  wait_messages(3);
  server_->clear_messages();
  // On while active sends no second configuration; off sends Uninit.
  pc::set_enable_printer_redirection(printer_, false);
  wait_messages(1);
  settle();
  EXPECT_EQ(fields(), std::vector<std::uint32_t>{kPcUninit});
  // The setter was called five times, on, on, off, on, off, and the repeated value does not count,
  // which leaves four.
  EXPECT_EQ(enable_notifies_, 4);
}

TEST_F(PrinterComponentTest, StatusFollowsTheChannelAndReadsNotAvailableWithoutOne) {
  status(kPcActive);
  EXPECT_EQ(pc::printer_redirection_status(printer_), ZUL_FEATURE_STATUS_ACTIVE);
  // Taking the channel away must also drop the status it last reported: Active was read a moment
  // ago, and without a channel the answer is NotAvailable.
  pc::set_redirection_channel(printer_, nullptr);
  EXPECT_EQ(pc::printer_redirection_status(printer_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(count_of("ZUL:printer", Level::Info, "Closing existing redirection channel (disconnected)"), 1u);
}

TEST_F(PrinterComponentTest, JobsAreIgnoredWhileDisabledAndRecordedOnceWhileEnabled) {
  server_->send_job_ready(1, "Report", "Office", "r1");
  settle();
  // A job refused while the switch is off leaves nothing behind. Switching on later does not bring
  // it back, and the same resource id can be announced again as new.
  EXPECT_EQ(pc::recorded_job_count(printer_), 0u);
  EXPECT_TRUE(server_->messages_of(kPcRetrieve).empty());
  EXPECT_EQ(count_of("ZUL:printer", Level::Warn, "Ignoring print job for resource id r1: printer redirection is disabled"),
            1u);

  pc::set_enable_printer_redirection(printer_, true);
  server_->send_job_ready(1, "Report", "Office", "r1");
  // Another job number and title but the same resource id: jobs are told apart by the resource id,
  // so this one is refused and asks for no second retrieval.
  server_->send_job_ready(2, "Report again", "Office", "r1");
  settle();
  wait_messages(1);
  settle();
  ASSERT_EQ(server_->messages_of(kPcRetrieve).size(), 1u);
  EXPECT_EQ(server_->messages_of(kPcRetrieve)[0].resource_id, "r1");
  EXPECT_EQ(pc::recorded_job_count(printer_), 1u);
  EXPECT_EQ(count_of("ZUL:printer", Level::Warn, "A print job already exists for resource id r1"), 1u);
}

TEST_F(PrinterComponentTest, BeyondSixtyFourJobsTheOldestIsForgotten) {
  pc::set_enable_printer_redirection(printer_, true);
  // Sends 65 jobs, job-0 to job-64, one more than the limit. Only the last goes over it, so
  // exactly one job is forgotten, the one that came first.
  for (int i = 0; i <= 64; ++i) server_->send_job_ready(i, "t", "p", "job-" + std::to_string(i));
  settle();
  EXPECT_EQ(pc::recorded_job_count(printer_), pc::kMaxRecordedJobs);
  EXPECT_FALSE(pc::has_recorded_job(printer_, "job-0"));
  EXPECT_TRUE(pc::has_recorded_job(printer_, "job-1"));
  EXPECT_TRUE(pc::has_recorded_job(printer_, "job-64"));
  EXPECT_EQ(count_of("ZUL:printer", Level::Warn,
                     "Too many print jobs waiting for their documents; forgetting the one for resource id job-0"),
            1u);
  // Every announcement led to a retrieve message, the forgotten job's included, which is why 65
  // are awaited though 64 jobs are recorded.
  wait_messages(65);
}

TEST_F(PrinterComponentTest, ResourceHandlerIsSetOnce) {
  EXPECT_EQ(pc::file_printer_status(printer_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  auto discarded = pc::discard_file(printer_, "x");
  ASSERT_TRUE(discarded.is_err());
  EXPECT_STREQ(discarded.error()->message, "ResourceHandler not set");
  auto handler = make_handler();
  pc::set_resource_handler(printer_, handler);
  EXPECT_EQ(pc::file_printer_status(printer_), ZUL_FEATURE_STATUS_AVAILABLE);
  // A second, different handler is refused with a warning and the first stays in use, so the
  // status does not change.
  pc::set_resource_handler(printer_, make_handler());
  EXPECT_EQ(pc::file_printer_status(printer_), ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_EQ(count_of("ZUL:printer", Level::Warn, "Resource handler already set"), 1u);
}

TEST_F(PrinterComponentTest, ADocumentWithoutAJobIsAFilePrinterDocument) {
  auto handler = make_handler();
  pc::set_resource_handler(printer_, handler);
  pc::set_enable_printer_redirection(printer_, true);
  // The document comes before its announcement.
  announce_document(handler, "early");
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !file_printed_.empty(); }));
  EXPECT_EQ(file_printed_, std::vector<std::string>{"early"});
  // Without a recorded job the printer only passes the resource id on through "file-printed"; it
  // fetches nothing itself.
  EXPECT_TRUE(http_.requests.empty());
  // The later announcement records a job that waits for a second notice.
  server_->send_job_ready(3, "Late", "Office", "early");
  settle();
  EXPECT_TRUE(pc::has_recorded_job(printer_, "early"));
}

// A job's document: downloaded, handed to the print step with the job's
// title and printer, deleted afterwards whatever the print step said.
TEST_F(PrinterComponentTest, EachJobIsPrintedAfterTheAnswerAndItsFileDeleted) {
  struct Row {
    const char *name;
    std::string body;
    prn::PrintOutcome answer;
    bool reaches_dialog;
    std::string warning;  // empty: none
  };
  // A cancelled dialog reaches the printer as the same ok answer as an accepted one, so both rows
  // expect no warning. The last row fails while the document is opened, before anybody is asked,
  // yet its file must be deleted like the others.
  const std::vector<Row> rows = {
      {"accepted", zul::test::one_page_pdf("hello printer"), wuk::ok, true, ""},
      {"cancelled", zul::test::one_page_pdf("cancel me"), wuk::ok, true, ""},
      {"failed", zul::test::one_page_pdf("fail me"), wuk::err(std::string("printer on fire")), true,
       "Failed to print file: printer on fire"},
      {"not a pdf", "just text", wuk::ok, false, "Failed to print file: failed to initialize PDF document"},
  };
  auto handler = make_handler();
  pc::set_resource_handler(printer_, handler);
  pc::set_enable_printer_redirection(printer_, true);
  // Numbers the rows from 1. It makes each resource id new and also serves as the expected count
  // of "Printing file" records, which have the same text in each row and add up over the test.
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "r" + std::to_string(++n);
    const std::string body = row.body;
    http_.respond = [body](WukHttpRequest *r, std::size_t) {
      zul::testing::answer_file(r, "attachment; filename=\"doc.pdf\"", body);
    };
    answer_ = row.answer;
    prints_.clear();
    server_->clear_messages();
    server_->send_job_ready(n, std::string("Report ") + row.name, "Office", id);
    // The retrieve message shows that the job is recorded. Announcing the document sooner could
    // make it a document without a job, which goes to "file-printed" and is never printed here.
    wait_messages(1);
    announce_document(handler, id);
    const std::string printing = "Printing file " + downloads_.path() + "/doc.pdf on Office";
    // An empty folder alone proves nothing, since it is also empty before the download starts.
    // Together with the nth "Printing file" record it means that this row's file arrived and was
    // removed.
    ASSERT_TRUE(zul::testing::iterate_until([&] {
      return count_of("ZUL:printer", Level::Info, printing) == static_cast<std::size_t>(n) && downloads_empty();
    }));
    if (row.reaches_dialog) {
      ASSERT_EQ(prints_.size(), 1u);
      EXPECT_EQ(prints_[0].request.title, std::string("Report ") + row.name);
      EXPECT_EQ(prints_[0].request.printer_name, "Office");
      EXPECT_EQ(prints_[0].request.pages, 1);
      EXPECT_TRUE(prints_[0].existed);
    } else {
      EXPECT_TRUE(prints_.empty());
    }
    if (!row.warning.empty()) {
      EXPECT_TRUE(zul::testing::iterate_until([&] { return count_of("ZUL:printer", Level::Warn, row.warning) == 1; }));
    }
    // The job is forgotten whatever the outcome, and a document that had a job never raises
    // "file-printed".
    EXPECT_FALSE(pc::has_recorded_job(printer_, id));
    EXPECT_TRUE(file_printed_.empty());
  }
  // Every fetch asks for the document as a PDF.
  ASSERT_FALSE(http_.requests.empty());
  // Counted so that the check cannot pass merely because no request was a POST.
  std::size_t posts = 0;
  for (const auto &r : http_.requests) {
    if (r.method != "POST") continue;
    ++posts;
    EXPECT_NE(r.body.find("formats=pdf"), std::string::npos) << r.body;
  }
  EXPECT_GT(posts, 0u);
}

// Each job's dialog is asked over the window the connection's owner set
// last (the session's window), none before one is set or after it is
// taken back.
TEST_F(PrinterComponentTest, EachJobsDialogIsAskedOverTheWindowSetForTheConnection) {
  // GLib keeps the address of a GWeakRef, so it must not be copied or moved: it lives on the heap,
  // is cleared before it is deleted, and is shared by pointer only.
  auto weak = [](GObject *o) {
    std::shared_ptr<GWeakRef> w(new GWeakRef, [](GWeakRef *r) {
      g_weak_ref_clear(r);
      delete r;
    });
    g_weak_ref_init(w.get(), o);
    return w;
  };
  GObject *first = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  GObject *second = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  struct Row {
    const char *name;
    bool set;
    GObject *window;
  };
  // "None set yet" leaves the setter uncalled to test the initial state, while "taken back" calls
  // it with null after a window was set. Both must end with no parent, and plain GObjects are
  // enough for the windows as only their identity is compared.
  const std::vector<Row> rows = {
      {"none set yet", false, nullptr},
      {"the session's window", true, first},
      {"another window set since", true, second},
      {"taken back", true, nullptr},
  };
  auto handler = make_handler();
  pc::set_resource_handler(printer_, handler);
  pc::set_enable_printer_redirection(printer_, true);
  const std::string body = zul::test::one_page_pdf("over its window");
  http_.respond = [body](WukHttpRequest *r, std::size_t) {
    zul::testing::answer_file(r, "attachment; filename=\"doc.pdf\"", body);
  };
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.set) pc::set_print_dialog_parent(printer_, row.window != nullptr ? weak(row.window) : nullptr);
    const std::string id = "w" + std::to_string(++n);
    prints_.clear();
    server_->clear_messages();
    server_->send_job_ready(n, "Minutes", "Office", id);
    wait_messages(1);
    announce_document(handler, id);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return prints_.size() == 1 && downloads_empty(); }));
    const auto &parent = prints_[0].request.parent;
    // g_weak_ref_get gives a new strong reference, or null when the object is gone, so a non-null
    // result has to be released below.
    GObject *got = parent ? static_cast<GObject *>(g_weak_ref_get(parent.get())) : nullptr;
    EXPECT_EQ(got, row.window);
    if (got != nullptr) g_object_unref(got);
  }
  g_object_unref(first);
  g_object_unref(second);
}

TEST_F(PrinterComponentTest, ADownloadThatTakesTooLongIsDropped) {
  auto handler = make_handler();
  pc::set_resource_handler(printer_, handler);
  pc::set_download_timeout_for_tests(printer_, std::chrono::milliseconds(200));
  pc::set_enable_printer_redirection(printer_, true);
  // Holds the request instead of answering it, so only the 200 millisecond limit set above can end
  // the download.
  http_.respond = [this](WukHttpRequest *r, std::size_t) { http_.hold(r); };
  server_->send_job_ready(1, "Slow", "Office", "slow");
  wait_messages(1);
  announce_document(handler, "slow");
  // Adds new log records to those already kept and searches them all. rfind with position 0
  // matches only at the start of the text, as the reason after the colon is not part of what is
  // checked.
  ASSERT_TRUE(zul::testing::iterate_until([&] {
    for (auto &r : logs_.take()) records_.push_back(r);
    for (const auto &r : records_)
      if (r.target == "ZUL:printer" && r.level == Level::Warn &&
          r.message.rfind("Unable to download printed file: ", 0) == 0)
        return true;
    return false;
  }));
  EXPECT_TRUE(prints_.empty());
  EXPECT_FALSE(pc::has_recorded_job(printer_, "slow"));
}

TEST(PrinterPrintTask, OffTheMainContextItFailsAtOnceAndAsksNobody) {
  bool asked = false;
  prn::set_print_confirmation([&](const prn::PrintRequest &, std::function<void(prn::PrintOutcome)> done) {
    asked = true;
    done(wuk::ok);
  });
  std::optional<prn::PrintOutcome> outcome;
  std::thread t([&] {
    // The outcome is read right after the join with no main loop run in between, so the task has
    // to call back before it returns.
    prn::run_print_task(prn::PrintJob{"t", "p", nullptr}, "/tmp/x.pdf", [&](prn::PrintOutcome o) { outcome = std::move(o); });
  });
  t.join();
  // Reset before the assertions, which may leave the test early; the function holds a reference to
  // the local `asked`.
  prn::set_print_confirmation(nullptr);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->is_err());
  EXPECT_EQ(outcome->error(), "print task is not running on the main thread");
  EXPECT_FALSE(asked);
}

TEST(PrinterPrintTask, PathsThatNameNoFileAreRefused) {
  // Makes this thread the owner of the default main context, so that the refusal comes from the
  // path and not from the main thread check tested above.
  g_main_context_acquire(g_main_context_default());
  // The length 12 is needed for the second path: without it the string would end at the zero byte
  // and become "/tmp/a", an ordinary absolute path.
  for (const std::string &path : {std::string(), std::string("/tmp/a\0b.pdf", 12), std::string("relative.pdf")}) {
    std::optional<prn::PrintOutcome> outcome;
    prn::run_print_task(prn::PrintJob{"t", "p", nullptr}, path, [&](prn::PrintOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->is_err());
    // The path is put in front unchanged: the empty one gives a text that begins with a space, and
    // the zero byte stays inside the message.
    EXPECT_EQ(outcome->error(), path + " is not a valid file path");
  }
  g_main_context_release(g_main_context_default());
}

// The suffix is removed until none is left at the end: "mac.local.local" becomes "mac.local" and
// then "mac". Only a whole ".local" at the very end counts, so "a.localx.local" loses one and
// stops at "a.localx", and ".local" alone leaves an empty name.
TEST(PrinterLocal, HostNameLosesEveryLocalSuffix) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"mac.local", "mac"}, {"mac.local.local", "mac"}, {"mac", "mac"}, {"mac.locale", "mac.locale"},
      {".local", ""},       {"", ""},                   {"a.localx.local", "a.localx"}};
  for (const auto &[in, out] : rows) EXPECT_EQ(prn::strip_local_suffix(in), out) << in;
}

// The system's choice counts only when it is in the list with the same letter case: "b" does not
// match "B" and falls back to the first, "A". An empty list gives no default even when the system
// names one.
TEST(PrinterLocal, DefaultIsTheSystemsWhenListedElseTheFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(prn::choose_default(V{"A", "B"}, std::string("B")), "B");
  EXPECT_EQ(prn::choose_default(V{"A", "B"}, std::string("C")), "A");
  EXPECT_EQ(prn::choose_default(V{"A", "B"}, std::string("b")), "A");
  EXPECT_EQ(prn::choose_default(V{"A", "B"}, std::nullopt), "A");
  EXPECT_EQ(prn::choose_default(V{}, std::string("A")), std::nullopt);
  EXPECT_EQ(prn::choose_default(V{}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zul::features::redirection::test
