// Local printers and printing against a private CUPS scheduler: cupsd with
// its own configuration, state and socket in a temporary folder (reached
// through CUPS_SERVER), two queues whose backend writes each job's document
// into the folder. Detection lists the queues in CUPS's order with its
// default; a job confirmed in the GTK print dialog (Return typed with
// xdotool under Xvfb) reaches the preselected queue, and pdftotext finds
// its text in what the queue wrote.
#include <gtest/gtest.h>

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <wuk/runtime/main_context.h>
#include <zul/log.hpp>
#include <zul/testing/main_loop.hpp>

#include "printer_local.h"
#include "support/log_capture.hpp"
#include "support/pdf.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace prn = zul::features::printer;
namespace fs = std::filesystem;

void cups_test_write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::string cups_test_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool cups_test_run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  char *stdout_text = nullptr;
  int status = 0;
  const bool ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &stdout_text,
                               nullptr, &status, nullptr) != FALSE;
  if (out != nullptr) *out = stdout_text != nullptr ? stdout_text : "";
  g_free(stdout_text);
  return ok && g_spawn_check_wait_status(status, nullptr);
}

// cupsd on a socket of its own; `reason` says why it did not start.
class PrivateCupsd {
 public:
  PrivateCupsd() {
    const std::string d = dir_.path();
    for (const char *sub : {"conf", "conf/ppd", "spool", "cache", "state", "tmp", "log", "out", "bin", "bin/backend"})
      fs::create_directories(d + "/" + sub);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(d + "/out", fs::perms::all);
    socket_ = d + "/cups.sock";
    cups_test_write(d + "/conf/cupsd.conf", "Listen " + socket_ +
                                                "\nLogLevel warn\nDefaultAuthType None\nBrowsing No\n"
                                                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                                "    Allow all\n  </Limit>\n</Policy>\n");
    cups_test_write(d + "/conf/cups-files.conf",
                    "ServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nCacheDir " + d + "/cache\nStateDir " + d +
                        "/state\nTempDir " + d + "/tmp\nErrorLog " + d + "/log/error_log\nAccessLog " + d +
                        "/log/access_log\nPageLog " + d + "/log/page_log\nServerBin " + d +
                        "/bin\nSandboxing Relaxed\n");
    // The scheduler's own programs, with a backend of ours: it writes the
    // document to the path of its device URI, followed by the job number.
    for (const auto &entry : fs::directory_iterator("/usr/lib/cups")) {
      if (entry.path().filename() != "backend") fs::create_symlink(entry.path(), d + "/bin/" + entry.path().filename().string());
    }
    const std::string backend = d + "/bin/backend/capture";
    cups_test_write(backend,
                    "#!/bin/sh\n[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; }\n"
                    "out=\"${DEVICE_URI#capture:}.$1\"\n"
                    "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.part\"; else cat > \"$out.part\"; fi\n"
                    "mv \"$out.part\" \"$out\"\n");
    fs::permissions(backend, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    cups_test_write(d + "/conf/printers.conf", "<Printer Zeta>\nDeviceURI capture:" + d +
                                                   "/out/zeta\nState Idle\nAccepting Yes\n</Printer>\n"
                                                   "<DefaultPrinter Alpha>\nDeviceURI capture:" + d +
                                                   "/out/alpha\nState Idle\nAccepting Yes\n</DefaultPrinter>\n");
    if (!g_file_test("/usr/sbin/cupsd", G_FILE_TEST_IS_EXECUTABLE)) {
      reason_ = "cupsd is not installed (Debian package cups-daemon)";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The scheduler ends with the test process.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/sbin/cupsd", "cupsd", "-F", "-c", (d + "/conf/cupsd.conf").c_str(), "-s",
            (d + "/conf/cups-files.conf").c_str(), nullptr);
      _exit(127);
    }
    g_setenv("CUPS_SERVER", socket_.c_str(), TRUE);
    std::string out;
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "cupsd exited at start: " + cups_test_read(d + "/log/error_log");
        return;
      }
      if (fs::exists(socket_) && cups_test_run({"lpstat", "-p"}, &out) && out.find("Zeta") != std::string::npos) {
        ok_ = true;
        return;
      }
      g_usleep(20000);
    }
    reason_ = "cupsd did not answer within 10 s";
  }
  ~PrivateCupsd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return ok_; }
  const std::string &reason() const { return reason_; }
  std::string out(const std::string &queue) const { return dir_.path() + "/out/" + queue; }
  std::string dir() const { return dir_.path(); }

 private:
  zul::test::TempDir dir_;
  std::string socket_;
  std::string reason_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

PrivateCupsd &cups_test_daemon() {
  static PrivateCupsd d;
  return d;
}

TEST(PrinterCups, DetectionListsTheQueuesInOrderWithTheDefault) {
  if (!cups_test_daemon().ok()) ZUL_SKIP_WITHOUT_PEER(cups_test_daemon().reason());
  const prn::Configuration c = prn::detect();
  EXPECT_EQ(c.printers, (std::vector<std::string>{"Alpha", "Zeta"}));
  EXPECT_EQ(c.default_printer, std::optional<std::string>("Alpha"));
  EXPECT_EQ(c.host_name, prn::current_host());
  // Another default chosen by the scheduler is reported.
  ASSERT_TRUE(cups_test_run({"lpadmin", "-d", "Zeta"}));
  EXPECT_EQ(prn::detect().default_printer, std::optional<std::string>("Zeta"));
  ASSERT_TRUE(cups_test_run({"lpadmin", "-d", "Alpha"}));
}

GtkPrintUnixDialog *cups_test_dialog() {
  GListModel *tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto *w = static_cast<GtkWidget *>(g_list_model_get_item(tops, i));
    g_object_unref(w);
    if (GTK_IS_PRINT_UNIX_DIALOG(w) && gtk_widget_get_mapped(w)) return GTK_PRINT_UNIX_DIALOG(w);
  }
  return nullptr;
}

// The print dialog of one job on the test display, answered with `key`
// typed by xdotool. Skips without cupsd, a display or the
// tools.
class PrintDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cups_test_daemon().ok()) ZUL_SKIP_WITHOUT_PEER(cups_test_daemon().reason());
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    for (const char *tool : {"xdotool", "pdftotext", "import"}) {
      gchar *p = g_find_program_in_path(tool);
      const bool found = p != nullptr;
      g_free(p);
      if (!found) ZUL_SKIP_WITHOUT_PEER(tool << " is not installed (scripts/deps/tests/redirection.txt)");
    }
    ASSERT_TRUE(gtk_init_check());
  }

  // Opens the job's dialog, waits for `printer` to be selected, saves a
  // screenshot when `shot` is given, types `key` and waits for the outcome.
  // What the dialog was set over as it showed: its transient parent and
  // whether it was modal.
  struct Placement {
    GtkWindow *transient_for = nullptr;
    bool modal = false;
  };

  prn::PrintOutcome answer(const std::string &title, const std::string &printer, const std::string &text,
                           const std::string &key, const std::string &shot = {},
                           std::shared_ptr<GWeakRef> parent = nullptr, Placement *placed = nullptr) {
    const std::string pdf = cups_test_daemon().dir() + "/job-" + key + ".pdf";
    cups_test_write(pdf, zul::test::one_page_pdf(text));
    // Shared with the printing task: when no dialog shows up this returns
    // with the task still waiting, and a later test's main loop finishes it.
    auto outcome = std::make_shared<std::optional<prn::PrintOutcome>>();
    wuk::rt::spawn_local(g_main_context_default(),
                         [](prn::PrintJob job, std::string path,
                            std::shared_ptr<std::optional<prn::PrintOutcome>> out) -> wuk::rt::Task<void> {
                           auto printing = prn::print_file(std::move(job), std::move(path));
                           *out = co_await std::move(printing);
                         }(prn::PrintJob{title, printer, dialog_parent(std::move(parent))}, pdf, outcome));
    GtkPrintUnixDialog *dialog = nullptr;
    const bool shown = zul::testing::iterate_until(
        [&] {
          dialog = cups_test_dialog();
          if (dialog == nullptr) return false;
          GtkPrinter *p = gtk_print_unix_dialog_get_selected_printer(dialog);
          return p != nullptr && printer == gtk_printer_get_name(p);
        },
        std::chrono::seconds(20));
    if (!shown) {
      ADD_FAILURE() << "no print dialog with " << printer << " selected";
      return wuk::err(std::string("no dialog"));
    }
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), title);
    if (placed != nullptr)
      *placed = {gtk_window_get_transient_for(GTK_WINDOW(dialog)), gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE};
    EXPECT_FALSE(outcome->has_value()) << "nothing is printed before the user answers";
    if (!shot.empty()) {
      zul::testing::iterate_for(std::chrono::seconds(1));  // let the dialog draw
      EXPECT_TRUE(cups_test_run({"import", "-window", "root", std::string(ZUL_PRINTER_TEST_OUT) + "/" + shot}));
    }
    GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(dialog));
    EXPECT_TRUE(GDK_IS_X11_SURFACE(surface));
    if (!GDK_IS_X11_SURFACE(surface)) return wuk::err(std::string("no X11 window"));
    EXPECT_TRUE(cups_test_run({"xdotool", "windowfocus", std::to_string(gdk_x11_surface_get_xid(surface))}));
    zul::testing::iterate_for(std::chrono::milliseconds(0));
    EXPECT_TRUE(cups_test_run({"xdotool", "key", "--clearmodifiers", key}));
    if (!zul::testing::iterate_until([&] { return outcome->has_value(); }, std::chrono::seconds(30)))
      return wuk::err(std::string("no outcome"));
    return std::move(**outcome);
  }

  static std::shared_ptr<const prn::DialogParent> dialog_parent(std::shared_ptr<GWeakRef> window) {
    auto parent = std::make_shared<prn::DialogParent>();
    parent->set(std::move(window));
    return parent;
  }

  bool logged(const std::string &text) {
    for (auto &r : logs_.take()) records_.push_back(r);
    for (const auto &r : records_)
      if (r.target == "ZUL:printer" && r.message == text) return true;
    return false;
  }

  // The documents a queue's backend has written so far.
  static std::vector<std::string> written(const std::string &queue) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(cups_test_daemon().dir() + "/out"))
      if (e.path().filename().string().rfind(queue + ".", 0) == 0 && e.path().extension() != ".part")
        out.push_back(e.path().string());
    return out;
  }

  // One display for the process: GTK keeps its connection to the first.
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay d;
    return d;
  }

  zul::testing::LogCapture logs_{zul::log::Level::Info};
  std::vector<zul::testing::CapturedRecord> records_;
};

TEST_F(PrintDialogTest, AJobConfirmedInTheDialogReachesItsQueue) {
  const std::size_t before = written("zeta").size();
  auto outcome = answer("Quarterly report", "Zeta", "Quarterly figures", "Return", "print-dialog.png");
  ASSERT_TRUE(outcome.is_ok()) << outcome.error();
  std::vector<std::string> files;
  ASSERT_TRUE(
      zul::testing::iterate_until([&] { return (files = written("zeta")).size() > before; }, std::chrono::seconds(30)));
  std::string text;
  ASSERT_TRUE(cups_test_run({"pdftotext", files.back(), "-"}, &text));
  EXPECT_NE(text.find("Quarterly figures"), std::string::npos) << text;
  EXPECT_TRUE(logged("Print operation completed successfully"));
}

TEST_F(PrintDialogTest, ACancelledDialogPrintsNothingAndSucceeds) {
  const std::size_t before = written("alpha").size();
  auto outcome = answer("Draft", "Alpha", "Never printed", "Escape");
  EXPECT_TRUE(outcome.is_ok()) << outcome.error();
  EXPECT_TRUE(logged("Print operation was canceled"));
  zul::testing::iterate_for(std::chrono::seconds(1));
  EXPECT_EQ(written("alpha").size(), before);
}

std::shared_ptr<GWeakRef> cups_test_weak(GObject *object) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef *w) {
    g_weak_ref_clear(w);
    delete w;
  });
  g_weak_ref_init(weak.get(), object);
  return weak;
}

// The print dialog opens over the window of the session that prints, modal
// for it, while that window lives; a window closed before the document
// came, or none given, leaves the dialog on its own, and it still opens.
TEST_F(PrintDialogTest, TheDialogOpensOverTheWindowOfTheSessionThatPrints) {
  enum class Parent { shown, closed, none };
  const struct {
    const char *name;
    Parent parent;
  } cases[] = {
      {"the session window shown", Parent::shown},
      {"the session window closed before the dialog", Parent::closed},
      {"no window given", Parent::none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GtkWidget *window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Session");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_present(GTK_WINDOW(window));
    std::shared_ptr<GWeakRef> parent = c.parent == Parent::none ? nullptr : cups_test_weak(G_OBJECT(window));
    if (c.parent == Parent::closed) {
      gtk_window_destroy(GTK_WINDOW(window));
      window = nullptr;
      zul::testing::iterate_for(std::chrono::milliseconds(0));
    }
    Placement placed;
    auto outcome = answer("Minutes", "Alpha", "Minutes of the meeting", "Escape", {}, parent, &placed);
    EXPECT_TRUE(outcome.is_ok()) << outcome.error();
    if (c.parent == Parent::shown) {
      EXPECT_EQ(placed.transient_for, GTK_WINDOW(window));
      EXPECT_TRUE(placed.modal);
    } else {
      EXPECT_EQ(placed.transient_for, nullptr);
    }
    if (window != nullptr) gtk_window_destroy(GTK_WINDOW(window));
    zul::testing::iterate_for(std::chrono::milliseconds(200));
  }
}

}  // namespace
