// The file-storage window on a real display (DISPLAY, else a private Xvfb)
// against the test server's file-storage half over a temporary folder: the
// framework's component on a real WebSocket/TLS pair on loopback, the
// bridge, the coordinator, the view model and the gtkmm window. The window
// shows the server's listing (folders first), enters a folder from its
// row's activation and comes back through the path bar; a screenshot of
// the listing stays in the test's build folder.
#include <gtest/gtest.h>

#include <map>
#include <giomm/menumodel.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <gtkmm/init.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

#include <wuk/wuk-network-stream.h>
#include <zul/features/filestorage.hpp>
#include <zul/features/filestorage_channel.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/filestorage_channel_server.hpp>

#include "platform/user_defaults.hpp"
#include "storage/framework/framework_filestorage.hpp"
#include "storage/gtk/filestorage_window.hpp"
#include "support/gtk_snapshot.hpp"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"

// Last: X11's macros would clash with names above.
#include <gdk/x11/gdkx.h>

#include "support/gtk_pointer.hpp"
#include "support/peer_skip.hpp"

namespace zul::viewer::storage {
namespace {

namespace comp = zul::features::filestorage_component;

// Turns the main loop until `done` holds, sleeping between events. The
// limit is generous: on a loaded machine one iteration (a 10,000-item
// relisting, say) can take seconds.
bool window_settle(const std::function<bool()> &done, int seconds = 60) {
  return zul::testing::pointer_settle(done, std::chrono::seconds(seconds));
}

// The window's X11 id, for xdotool.
std::string window_xid(Gtk::Window &window) {
  return std::to_string(gdk_x11_surface_get_xid(window.get_surface()->gobj()));
}

// The first label under `root` showing `text`.
Gtk::Label *window_label(Gtk::Widget &root, const std::string &text) {
  for (Gtk::Widget *child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
    if (auto *label = dynamic_cast<Gtk::Label *>(child); label && label->get_mapped() && label->get_text().raw() == text)
      return label;
    if (Gtk::Label *found = window_label(*child, text)) return found;
  }
  return nullptr;
}

// Presses `button` `count` times over `widget` with the real pointer.
bool window_click(Gtk::Widget &widget, int button, int count = 1) {
  return zul::testing::click_widget(widget.gobj(), button, count);
}

void window_pause(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  window_settle([&] { return std::chrono::steady_clock::now() > until; });
}

void window_write(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct StorageWindowFixture : ::testing::Test {
  void SetUp() override {
    if (!display().ok()) ZUL_SKIP_WITHOUT_PEER(display().reason());
    static bool initialised = false;
    if (!initialised) {
      // The file chooser starts from state kept in the user's folders (its
      // location mode, start page and the recently used files), which other
      // programs sharing HOME rewrite while this one runs: whether its
      // location field is shown and focused when the panel opens, and so
      // what a key press does, must not depend on them.
      static zul::test::TempDir gtk_home;
      g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
      g_setenv("XDG_DATA_HOME", gtk_home.path().c_str(), TRUE);
      g_setenv("XDG_CONFIG_HOME", gtk_home.path().c_str(), TRUE);
      gtk_init();
      Gtk::init_gtkmm_internals();
      initialised = true;
    }
    ASSERT_EQ(g_mkdir(root.path().c_str(), 0700) == 0 || g_file_test(root.path().c_str(), G_FILE_TEST_IS_DIR), true);
    ASSERT_EQ(g_mkdir((root.path() + "/Photos").c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir((root.path() + "/archive").c_str(), 0700), 0);
    window_write(root.path() + "/report.pdf", std::string(12000, 'p'));
    window_write(root.path() + "/Notes.txt", "hello");
    window_write(root.path() + "/Photos/beach.jpg", std::string(2048, 'j'));

    ASSERT_TRUE(wuk_test_websocket_pair(&client_stream, &server_stream));
    channel = ZUL_FILESTORAGE_CHANNEL(g_object_new(ZUL_TYPE_FILESTORAGE_CHANNEL, "stream", client_stream, "id", 3u,
                                                   "session-id", "s-1", "authentication-token", "tok",
                                                   "connection-id", 7u, nullptr));
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream), 2);
    ASSERT_TRUE(window_settle([&] { return init_done; }));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_stream));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_stream));
    zul::testing::FilestorageChannelServer::Options options;
    options.root = root.path();
    server = std::make_unique<zul::testing::FilestorageChannelServer>(WUK_STREAM(server_stream), options);

    component = G_OBJECT(g_object_new(ZUL_TYPE_FILESTORAGE, nullptr));
    comp::set_filestorage_channel(ZUL_FILESTORAGE(component), channel, std::nullopt);
    ASSERT_TRUE(window_settle([&] { return comp::status(ZUL_FILESTORAGE(component)) == ZUL_FEATURE_STATUS_ACTIVE; }));

    StorageCoordinatorHooks hooks;
    hooks.failure = [this](const StorageFailure &f) { failures.push_back(f.title + ": " + f.message); };
    hooks.downloaded = [this](const DownloadNotice &notice) { downloaded.push_back(notice.path); };
    hooks.choose_files = [this](std::function<void(std::vector<std::string>)> done) {
      show_upload_panel(window.get(), std::move(done));
    };
    hooks.resolve_conflict = [this](const UploadConflict &conflict, std::function<void(ConflictChoice, bool)> done) {
      show_upload_conflict(window.get(), conflict, std::move(done));
    };
    hooks.staging_folder = dir.path();
    coordinator = std::make_shared<StorageCoordinator>(browser, transfers, hooks);
    coordinator->attach(framework_filestorage(component), "localhost", downloads.path());
    view_model = std::make_unique<FilestorageViewModel>(browser, transfers, coordinator, defaults, loop);
    window = std::make_unique<FilestorageWindow>(*view_model, coordinator);
    window->present();
  }

  void TearDown() override {
    if (window) window->destroy();
    window.reset();
    view_model.reset();
    if (coordinator) coordinator->detach();
    coordinator.reset();
    if (component != nullptr) {
      comp::set_filestorage_channel(ZUL_FILESTORAGE(component), nullptr, std::nullopt);
      g_clear_object(&component);
    }
    if (channel != nullptr) zul::features::filestorage_channel::cleanup_pending_uploads(channel);
    g_clear_object(&channel);
    server.reset();
    g_clear_object(&server_stream);
    window_settle([] { return g_main_context_pending(nullptr) == FALSE; }, 2);
    g_clear_object(&client_stream);
  }

  std::vector<std::string> shown_names() const {
    std::vector<std::string> out;
    for (const auto &item : view_model->display_items()) out.push_back(item.name());
    return out;
  }

  // One display for the whole program: GTK stays connected to the first.
  static zul::testing::TestDisplay &display() {
    static zul::testing::TestDisplay shared;
    return shared;
  }
  zul::test::TempDir dir;
  zul::test::TempDir root;
  zul::test::TempDir downloads;
  WukNetworkStream *client_stream = nullptr;
  WukNetworkStream *server_stream = nullptr;
  ZulFileStorageChannel *channel = nullptr;
  std::unique_ptr<zul::testing::FilestorageChannelServer> server;
  GObject *component = nullptr;
  GlibMainLoop loop{nullptr};
  UserDefaults defaults{dir.path() + "/defaults.ini"};
  StorageBrowser browser;
  StorageTransferQueue transfers;
  std::shared_ptr<StorageCoordinator> coordinator;
  std::unique_ptr<FilestorageViewModel> view_model;
  std::unique_ptr<FilestorageWindow> window;
  std::vector<std::string> failures;
  std::vector<std::string> downloaded;
};

// A server's names in the log: one line each, of bounded length (a name
// with a line break forged a log line; one of 100,000 bytes went in whole).
TEST(StorageLogName, OneBoundedLine) {
  struct Case {
    std::string name, logged;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\n2026-12-31 00:00:00 INFO forged", "a\uFFFD2026-12-31 00:00:00 INFO forged"},
      {"tab\there\r", "tab\uFFFDhere\uFFFD"},
      {"bad\xff.txt", "bad\uFFFD.txt"},
      {std::string(100000, 'n'), std::string(80, 'n') + "\u2026"},
      {std::string(80, 'e'), std::string(80, 'e')},
  };
  for (const auto &c : cases) EXPECT_EQ(storage_log_name(c.name), c.logged) << c.name.substr(0, 30);
}

TEST_F(StorageWindowFixture, ShowsTheServersListingEntersAFolderAndComesBack) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }))
      << "rows: " << window->row_count();
  // Folders first, each group in code-point order (capitals before small letters).
  EXPECT_EQ(shown_names(), (std::vector<std::string>{"Photos", "archive", "Notes.txt", "report.pdf"}));
  EXPECT_EQ(storage_size_text(view_model->display_items()[3]), "12.0\u00a0kB");
  EXPECT_EQ(storage_size_text(view_model->display_items()[0]), "--");
  EXPECT_NE(storage_date_text(view_model->display_items()[3]), "--") << "the server sends the modification time";

  ASSERT_TRUE(window_settle([&] { return window->get_width() > 0 && window->table().get_height() > 0; }));
  // A few frames so the rows are drawn before the picture is taken.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  window_settle([&] { return std::chrono::steady_clock::now() > until; });
  // A loaded machine may not have a frame to render yet: try until it has.
  EXPECT_TRUE(window_settle([&] {
    return zul::testing::save_widget_png(GTK_WIDGET(window->gobj()),
                                         std::string(ZULVIEWER_STORAGE_SHOTS) + "/storage-window.png");
  }));

  // Selecting a row in the table selects its item in the model; the rows
  // stay as they are.
  const guint rows_before = window->row_count();
  window->table().get_model()->select_item(3, true);
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().size() == 1; }));
  EXPECT_EQ(*view_model->selected_ids().begin(), view_model->display_items()[3].id());
  EXPECT_EQ(window->row_count(), rows_before);
  EXPECT_TRUE(window->table().get_model()->is_selected(3));

  // A double click on the folder's row lists it; the path bar gains its
  // button.
  if (zul::testing::has_xdotool()) {
    ASSERT_TRUE(window_settle([&] { return window_label(window->table(), "Photos/") != nullptr; }));
    ASSERT_TRUE(window_click(*window_label(window->table(), "Photos/"), 1, 2));
  } else {
    view_model->open_item(view_model->display_items()[0]);
  }
  ASSERT_TRUE(window_settle([&] { return shown_names() == std::vector<std::string>{"beach.jpg"}; }));
  EXPECT_EQ(window->row_count(), 1u);
  std::vector<std::string> titles;
  for (Gtk::Widget *w = window->path_bar().get_first_child(); w != nullptr; w = w->get_next_sibling())
    if (auto *b = dynamic_cast<Gtk::Button *>(w)) titles.push_back(b->get_label());
  EXPECT_EQ(titles, (std::vector<std::string>{"/", "Photos"}));

  // The root button lists the top folder again.
  if (auto *rootButton = dynamic_cast<Gtk::Button *>(window->path_bar().get_first_child()))
    g_signal_emit_by_name(rootButton->gobj(), "clicked");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4; })) << "path " << browser.current_path() << " items " << view_model->display_items().size() << " first " << (view_model->display_items().empty() ? "" : view_model->display_items()[0].path());
  EXPECT_EQ(shown_names().front(), "Photos");
}

TEST_F(StorageWindowFixture, TransferButtonFollowsTheQueue) {
  EXPECT_FALSE(window->transfer_button().get_sensitive()) << "nothing runs yet";
  transfers.add("a.bin", StorageTransfer::Kind::Download, "/a.bin");
  transfers.add("b.bin", StorageTransfer::Kind::Upload, std::nullopt);
  ASSERT_TRUE(window_settle([&] { return window->transfer_button().get_sensitive(); }));
  // One row per transfer in a scroll, and "Cancel All" below it for two or
  // more.
  auto *panel = window->transfer_button().get_popover()->get_child();
  ASSERT_NE(panel, nullptr);
  auto *scroll = dynamic_cast<Gtk::ScrolledWindow *>(panel->get_first_child());
  ASSERT_NE(scroll, nullptr);
  auto count_rows = [&] {
    // A box in a scroll sits in a viewport.
    Gtk::Widget *list = scroll->get_child();
    if (auto *viewport = dynamic_cast<Gtk::Viewport *>(list)) list = viewport->get_child();
    std::size_t rows = 0;
    for (Gtk::Widget *w = list ? list->get_first_child() : nullptr; w != nullptr; w = w->get_next_sibling()) ++rows;
    return rows;
  };
  EXPECT_EQ(count_rows(), 2u);
  auto *actions = scroll->get_next_sibling();
  ASSERT_NE(actions, nullptr);
  auto *all = dynamic_cast<Gtk::Button *>(actions->get_first_child());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(std::string(all->get_label()), "Cancel All");
  // Many transfers: the list keeps to its height and scrolls.
  for (int i = 0; i < 12; ++i) transfers.add("many" + std::to_string(i) + ".bin", StorageTransfer::Kind::Download, "/m");
  window->transfer_button().popup();
  ASSERT_TRUE(window_settle([&] { return count_rows() == 14u && scroll->get_height() > 0; }));
  window_settle([&] { return scroll->get_vadjustment()->get_upper() > 320; });
  EXPECT_LE(scroll->get_height(), 320);
  EXPECT_GT(scroll->get_vadjustment()->get_upper(), scroll->get_height()) << "the rows scroll";
  window->transfer_button().popdown();
  // A row: one line per name, three at most with the rest counted below,
  // and two status lines (the second a blank while there is no estimate).
  transfers.clear();
  transfers.add("a.txt\nb.txt\nc.txt\nd.txt\ne.txt", StorageTransfer::Kind::Upload, std::nullopt);
  std::map<std::string, std::string> texts;
  ASSERT_TRUE(window_settle([&] {
    texts.clear();
    std::function<void(Gtk::Widget &)> walk = [&](Gtk::Widget &w) {
      if (auto *label = dynamic_cast<Gtk::Label *>(&w)) texts[w.get_name()] = label->get_text();
      for (Gtk::Widget *c = w.get_first_child(); c != nullptr; c = c->get_next_sibling()) walk(*c);
    };
    walk(*window->transfer_button().get_popover()->get_child());
    return texts["transfer-names"].starts_with("a.txt");
  }));
  EXPECT_EQ(texts["transfer-names"], "a.txt\nb.txt\nc.txt");
  EXPECT_EQ(texts["transfer-more"], "(+2 more)");
  const std::string status = texts["transfer-status"];
  ASSERT_EQ(std::count(status.begin(), status.end(), '\n'), 1) << status;
  EXPECT_TRUE(status.starts_with("Uploading ")) << status;
  EXPECT_TRUE(status.ends_with(" / --\n ")) << status;
  transfers.clear();
  ASSERT_TRUE(window_settle([&] { return !window->transfer_button().get_sensitive(); }));
}

// Escape, a real key through the window, each time: what the window has
// of its own to cancel goes first (the selection, a search typed), and
// then the window closes, as the Dashboard window and About do (it kept
// Escape and stayed open).
TEST_F(StorageWindowFixture, EscapeCancelsWhatItHoldsThenCloses) {
  window->set_hide_on_close(true);  // as the session keeps it
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] { return window->get_mapped(); }));
  if (!zul::testing::run_xdotool({"windowfocus", "--sync", window_xid(*window)})) GTEST_SKIP() << "no xdotool";
  window->table().get_model()->select_item(2, true);
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().size() == 1; }));
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "Escape"}));
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().empty(); }));
  EXPECT_TRUE(window->get_visible()) << "the first Escape only clears the selection";

  window->search_entry().grab_focus();
  ASSERT_TRUE(zul::testing::run_xdotool({"type", "--delay", "10", "note"}));
  ASSERT_TRUE(window_settle([&] { return window->search_entry().get_text() == "note"; }));
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "Escape"}));
  ASSERT_TRUE(window_settle([&] { return window->search_entry().get_text().empty(); }));
  EXPECT_TRUE(window->get_visible()) << "Escape in the search field clears the search first";

  ASSERT_TRUE(zul::testing::run_xdotool({"key", "Escape"}));
  EXPECT_TRUE(window_settle([&] { return !window->get_visible(); })) << "Escape with nothing to cancel closes it";
}

TEST_F(StorageWindowFixture, RenameFieldCommitsOnReturnAndEscapeCancels) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] { return window->get_mapped(); }));
  const std::string notes = view_model->display_items()[2].id();
  window->table().get_model()->select_item(2, true);
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().size() == 1; }));

  // Escape (a real key through the window) leaves the name as it was.
  view_model->begin_rename(notes);
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() != nullptr; }));
  EXPECT_EQ(window->rename_entry()->get_text(), "Notes.txt");
  EXPECT_FALSE(window->rename_entry()->get_has_frame()) << "a plain field over the name, no border of its own";
  if (zul::testing::run_xdotool({"windowfocus", "--sync", window_xid(*window)})) {
    ASSERT_TRUE(window_settle([&] { return window->rename_entry() && gtk_widget_get_focus_child(GTK_WIDGET(window->rename_entry()->gobj())) != nullptr; }));
    ASSERT_TRUE(zul::testing::run_xdotool({"type", "--delay", "10", "xyz"}));
    ASSERT_TRUE(zul::testing::run_xdotool({"key", "BackSpace"}));
    EXPECT_EQ(view_model->selected_ids().size(), 1u) << "typing in the field deletes nothing";
    ASSERT_TRUE(zul::testing::run_xdotool({"key", "Escape"}));
    ASSERT_TRUE(window_settle([&] { return !view_model->editing_id(); }));
    EXPECT_EQ(window->rename_entry(), nullptr);
  } else {
    view_model->cancel_rename();
  }
  EXPECT_TRUE(g_file_test((root.path() + "/Notes.txt").c_str(), G_FILE_TEST_EXISTS));

  // Return in the field renames the item on the server.
  view_model->begin_rename(notes);
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() != nullptr; }));
  window->rename_entry()->set_text("Memo.txt");
  g_signal_emit_by_name(window->rename_entry()->gobj(), "activate");
  EXPECT_FALSE(view_model->editing_id().has_value());
  ASSERT_TRUE(window_settle([&] { return g_file_test((root.path() + "/Memo.txt").c_str(), G_FILE_TEST_EXISTS); }));
  EXPECT_FALSE(g_file_test((root.path() + "/Notes.txt").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(window->rename_entry(), nullptr);
}

// Each name sits beside its kind's icon, which stays while the name is
// edited; the rename field says what it wants while empty, and the name
// typed is the window's as it is typed.
TEST_F(StorageWindowFixture, NameCellShowsTheKindsIconAndTheFieldTakesTheTypedName) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] { return window->get_mapped() && window_label(window->table(), "Notes.txt"); }));
  auto icon_of = [&](const std::string &shown) -> std::string {
    Gtk::Label *label = window_label(window->table(), shown);
    if (!label || !label->get_parent()) return "(no cell)";
    auto *icon = dynamic_cast<Gtk::Image *>(label->get_parent()->get_prev_sibling());
    return icon ? icon->get_icon_name().raw() : "(no icon)";
  };
  const std::pair<const char *, const char *> cases[] = {
      {"Photos/", "folder-symbolic"},
      {"archive/", "folder-symbolic"},
      {"Notes.txt", "text-x-generic-symbolic"},
      {"report.pdf", "x-office-document-symbolic"},
  };
  for (const auto &[shown, icon] : cases) EXPECT_EQ(icon_of(shown), icon) << shown;

  const std::string notes = view_model->display_items()[2].id();
  window->table().get_model()->select_item(2, true);
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().size() == 1; }));
  view_model->begin_rename(notes);
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() != nullptr; }));
  Gtk::Entry *field = window->rename_entry();
  EXPECT_EQ(field->get_placeholder_text(), "Name");
  auto *stack = field->get_parent();
  ASSERT_NE(stack, nullptr);
  auto *icon = dynamic_cast<Gtk::Image *>(stack->get_prev_sibling());
  ASSERT_NE(icon, nullptr) << "the icon stays beside the field";
  EXPECT_EQ(icon->get_icon_name(), "text-x-generic-symbolic");
  field->set_text("");
  EXPECT_EQ(view_model->edit_name(), "");
  field->set_text("Memo.txt");
  EXPECT_EQ(view_model->edit_name(), "Memo.txt") << "the typed name reaches the window before Return";
  view_model->cancel_rename();
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() == nullptr; }));
  EXPECT_TRUE(g_file_test((root.path() + "/Notes.txt").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(StorageWindowFixture, ContextMenuSelectsTheRowAndRunsItsEntries) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] { return window->get_mapped(); }));
  auto labels = [&] {
    std::vector<std::string> out;
    auto model = window->context_menu().get_menu_model();
    for (int s = 0; s < model->get_n_items(); ++s) {
      auto section = model->get_item_link(s, Gio::MenuModel::Link::SECTION);
      for (int i = 0; section && i < section->get_n_items(); ++i) {
        gchar *label = nullptr;
        if (g_menu_model_get_item_attribute(section->gobj(), i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) out.push_back(label);
        g_free(label);
      }
    }
    return out;
  };
  auto enabled = [&](const char *name) {
    return window->menu_actions()->get_action_enabled(name);
  };
  // A secondary click on an unselected file selects it alone.
  window->table().get_model()->select_item(0, true);
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().size() == 1; }));
  window->open_context_menu(3, 20, 20);
  EXPECT_EQ(view_model->selected_ids(), std::set<std::string>{view_model->display_items()[3].id()});
  EXPECT_EQ(labels(), (std::vector<std::string>{"Download", "Rename", "Delete"}));
  EXPECT_TRUE(enabled("rename"));
  window->context_menu().popdown();
  // A folder offers Open, which lists it.
  window->open_context_menu(0, 20, 20);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Open", "Rename", "Delete"}));
  window->context_menu().popdown();
  // Two selected: the click on one of them keeps both; Rename is off.
  view_model->set_selected_ids({view_model->display_items()[2].id(), view_model->display_items()[3].id()});
  window->open_context_menu(2, 20, 20);
  EXPECT_EQ(view_model->selected_ids().size(), 2u);
  EXPECT_FALSE(enabled("rename"));
  window->context_menu().popdown();
  // Rename from the menu opens the row's field; Delete removes the file.
  view_model->set_selected_ids({});
  window->open_context_menu(3, 20, 20);
  EXPECT_TRUE(enabled("rename"));
  window->activate_action("storage.rename");
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() != nullptr; }));
  EXPECT_EQ(window->rename_entry()->get_text(), "report.pdf");
  view_model->cancel_rename();
  window->activate_action("storage.delete");
  ASSERT_TRUE(window_settle([&] { return !g_file_test((root.path() + "/report.pdf").c_str(), G_FILE_TEST_EXISTS); }));
  EXPECT_TRUE(g_file_test((root.path() + "/Notes.txt").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(StorageWindowFixture, DroppingTwoFilesUploadsThemIntoTheListedFolder) {
  view_model->list("Photos");
  ASSERT_TRUE(window_settle([&] { return shown_names() == std::vector<std::string>{"beach.jpg"}; }));
  ASSERT_TRUE(window_settle([&] { return view_model->upload_available(); }));
  const std::string one = dir.path() + "/one.txt", two = dir.path() + "/two.bin";
  window_write(one, "first file");
  window_write(two, std::string(5000, 't'));
  GFile *files[] = {g_file_new_for_path(one.c_str()), g_file_new_for_path(two.c_str())};
  GdkFileList *list = gdk_file_list_new_from_array(files, 2);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GDK_TYPE_FILE_LIST);
  g_value_take_boxed(&value, list);
  gboolean accepted = FALSE;
  g_signal_emit_by_name(window->drop_target()->gobj(), "drop", &value, 10.0, 10.0, &accepted);
  g_value_unset(&value);
  for (GFile *f : files) g_object_unref(f);
  EXPECT_TRUE(accepted);
  auto read = [](const std::string &path) {
    gchar *bytes = nullptr;
    gsize size = 0;
    std::string out;
    if (g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) out.assign(bytes, size);
    g_free(bytes);
    return out;
  };
  ASSERT_TRUE(window_settle([&] {
    return read(root.path() + "/Photos/one.txt") == "first file" &&
           read(root.path() + "/Photos/two.bin") == std::string(5000, 't');
  }));
}

// The question's window, when it shows.
Gtk::Window *conflict_window() {
  for (auto *w : Gtk::Window::list_toplevels())
    if (w->get_visible() && w->get_title() == "File Already Exists") return w;
  return nullptr;
}

template <class W>
W *find_widget(Gtk::Widget &root, const std::function<bool(W &)> &match) {
  for (Gtk::Widget *child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
    if (auto *w = dynamic_cast<W *>(child); w && match(*w)) return w;
    if (auto *inner = find_widget<W>(*child, match)) return inner;
  }
  return nullptr;
}

// Three files dropped on the top folder, which holds two of their names:
// one question, with Apply to all, before anything is stored; Keep Both
// for all stores the two under free names beside the untouched files and
// the third under its own.
TEST_F(StorageWindowFixture, DroppedFilesWhoseNamesAreTakenAreAskedAboutOnce) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] { return view_model->upload_available(); }));
  const std::string report = dir.path() + "/report.pdf", notes = dir.path() + "/Notes.txt",
                    fresh = dir.path() + "/fresh.txt";
  window_write(report, "my report");
  window_write(notes, "my notes");
  window_write(fresh, "fresh");
  GFile *files[] = {g_file_new_for_path(report.c_str()), g_file_new_for_path(notes.c_str()),
                    g_file_new_for_path(fresh.c_str())};
  GdkFileList *list = gdk_file_list_new_from_array(files, 3);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GDK_TYPE_FILE_LIST);
  g_value_take_boxed(&value, list);
  gboolean accepted = FALSE;
  g_signal_emit_by_name(window->drop_target()->gobj(), "drop", &value, 10.0, 10.0, &accepted);
  g_value_unset(&value);
  for (GFile *f : files) g_object_unref(f);
  EXPECT_TRUE(accepted);
  auto read = [](const std::string &path) { return zul::test::read_file(path); };

  ASSERT_TRUE(window_settle([&] { return conflict_window() != nullptr; })) << "no question before replacing";
  Gtk::Window &question = *conflict_window();
  EXPECT_EQ(question.get_transient_for(), window.get());
  // Nothing is stored while the question waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  window_settle([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(read(root.path() + "/report.pdf"), std::string(12000, 'p'));
  EXPECT_FALSE(g_file_test((root.path() + "/fresh.txt").c_str(), G_FILE_TEST_EXISTS));
  auto *all = find_widget<Gtk::CheckButton>(question, [](Gtk::CheckButton &) { return true; });
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->get_visible()) << "Apply to all is offered with a second conflict";
  EXPECT_EQ(all->get_label(), "_Apply to all (1 more)");
  auto *replace = find_widget<Gtk::Button>(question, [](Gtk::Button &b) { return b.get_label() == "_Replace"; });
  ASSERT_NE(replace, nullptr);
  EXPECT_TRUE(replace->get_visible()) << "a file over a file can be replaced";
  auto *keep = find_widget<Gtk::Button>(question, [](Gtk::Button &b) { return b.get_label() == "_Keep Both"; });
  ASSERT_NE(keep, nullptr);
  all->set_active(true);
  g_signal_emit_by_name(keep->gobj(), "clicked");

  ASSERT_TRUE(window_settle([&] {
    return read(root.path() + "/report (2).pdf") == "my report" && read(root.path() + "/Notes (2).txt") == "my notes" &&
           read(root.path() + "/fresh.txt") == "fresh";
  }));
  EXPECT_EQ(conflict_window(), nullptr) << "asked once for both";
  EXPECT_EQ(read(root.path() + "/report.pdf"), std::string(12000, 'p'));
  EXPECT_EQ(read(root.path() + "/Notes.txt"), "hello");
  EXPECT_EQ(read(report), "my report") << "the local file is kept";
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(StorageWindowFixture, DropsOfNoLocalFileAreRefused) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4; }));
  GFile *remote = g_file_new_for_uri("http://example.invalid/x.txt");
  GdkFileList *list = gdk_file_list_new_from_array(&remote, 1);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GDK_TYPE_FILE_LIST);
  g_value_take_boxed(&value, list);
  gboolean accepted = TRUE;
  g_signal_emit_by_name(window->drop_target()->gobj(), "drop", &value, 10.0, 10.0, &accepted);
  g_value_unset(&value);
  g_object_unref(remote);
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(transfers.items().empty());
}

TEST_F(StorageWindowFixture, DownloadButtonFollowsTheSelectionAndAsksForTheFilesOnly) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  EXPECT_TRUE(window->download_button().get_visible());
  EXPECT_FALSE(window->download_button().get_sensitive()) << "nothing selected";
  window->table().get_model()->select_item(0, true);  // the folder "Photos"
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids().size() == 1; }));
  EXPECT_FALSE(window->download_button().get_sensitive()) << "a folder alone is not downloaded";
  window->table().get_model()->select_item(2, true);  // "Notes.txt"
  ASSERT_TRUE(window_settle([&] { return window->download_button().get_sensitive(); }));
  g_signal_emit_by_name(window->download_button().gobj(), "clicked");
  // The file alone, not the folder selected beside it, is asked for (the
  // framework's fetch itself is not complete on the test server's side).
  ASSERT_EQ(transfers.items().size(), 1u);
  EXPECT_EQ(transfers.items().begin()->second.kind, StorageTransfer::Kind::Download);
  EXPECT_NE(transfers.items().begin()->second.remote_path.value_or("").find("Notes.txt"), std::string::npos);
}

// The new-folder popover's "Create" waits for a name: greyed while the
// field is empty (Return then asks for nothing), it creates the typed
// folder on the server, and the field is empty again for the next one.
TEST_F(StorageWindowFixture, TheNewFolderPopoversCreateWaitsForAName) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  auto &entry = window->new_folder_entry();
  auto &create = window->create_folder_button();
  EXPECT_FALSE(create.get_sensitive()) << "an empty name";
  g_signal_emit_by_name(entry.gobj(), "activate");
  window_settle([] { return false; }, 1);
  EXPECT_EQ(window->row_count(), 4u) << "Return with an empty name created something";
  entry.set_text("Drafts");
  EXPECT_TRUE(create.get_sensitive());
  g_signal_emit_by_name(create.gobj(), "clicked");
  ASSERT_TRUE(window_settle([&] { return g_file_test((root.path() + "/Drafts").c_str(), G_FILE_TEST_IS_DIR); }));
  EXPECT_EQ(entry.get_text(), "");
  EXPECT_FALSE(create.get_sensitive()) << "the next name starts empty, Create greyed again";
}

// While a folder is being listed the rows are still the last folder's: the
// table takes nothing then, and has the keyboard again once the listing is
// in when it had it before.
TEST_F(StorageWindowFixture, TheTableTakesNothingWhileAFolderIsListed) {
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] { return window->table().get_sensitive(); }));
  window->table().grab_focus();
  ASSERT_TRUE(window_settle([&] { return window->get_focus() && window->get_focus()->is_ancestor(window->table()); }) ||
              window->get_focus() == &window->table());
  browser.set_is_loading(true);
  ASSERT_TRUE(window_settle([&] { return !window->table().get_sensitive(); })) << "the table took clicks while listing";
  browser.set_is_loading(false);
  ASSERT_TRUE(window_settle([&] { return window->table().get_sensitive(); }));
  Gtk::Widget *focus = window->get_focus();
  EXPECT_TRUE(focus == &window->table() || (focus && focus->is_ancestor(window->table())))
      << "the keyboard did not come back to the table";
}

TEST_F(StorageWindowFixture, RealClicksOpenTheMenuAndRenameTheSelectedRow) {
  if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
  view_model->list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 4 && !browser.is_loading(); }));
  ASSERT_TRUE(window_settle([&] {
    return window->get_mapped() && window_label(window->table(), "Notes.txt") != nullptr &&
           window_label(window->table(), "report.pdf") != nullptr;
  }));
  const std::string notes = view_model->display_items()[2].id();
  const std::string report = view_model->display_items()[3].id();

  // A secondary click selects the row alone and opens its menu there.
  view_model->set_selected_ids({view_model->display_items()[0].id()});
  ASSERT_TRUE(window_click(*window_label(window->table(), "report.pdf"), 3));
  ASSERT_TRUE(window_settle([&] { return window->context_menu().get_visible(); }));
  EXPECT_EQ(view_model->selected_ids(), std::set<std::string>{report});
  window->context_menu().popdown();
  ASSERT_TRUE(window_settle([&] { return !window->context_menu().get_visible(); }));
  // The name cell carries the menu; the size cell does not.
  ASSERT_TRUE(window_click(*window_label(window->table(), "12.0\u00a0kB"), 3));
  window_pause(std::chrono::milliseconds(300));
  EXPECT_FALSE(window->context_menu().get_visible());

  // A click on a row that is not the one selected only selects it.
  ASSERT_TRUE(window_click(*window_label(window->table(), "Notes.txt"), 1));
  ASSERT_TRUE(window_settle([&] { return view_model->selected_ids() == std::set<std::string>{notes}; }));
  window_pause(std::chrono::milliseconds(1200));
  EXPECT_FALSE(view_model->editing_id().has_value());

  // A second click on it, past the double-click time, renames it 0.7 s later.
  // The delay runs from the press: only a look within 0.7 s of the start
  // of the click can see it still pending (a loaded machine may take
  // longer to hand back the click).
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(window_click(*window_label(window->table(), "Notes.txt"), 1));
  if (std::chrono::steady_clock::now() - clicked < std::chrono::milliseconds(700)) {
    EXPECT_FALSE(view_model->editing_id().has_value()) << "not before the delay";
  }
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() != nullptr; }));
  EXPECT_EQ(view_model->editing_id(), notes);
  EXPECT_EQ(window->rename_entry()->get_text(), "Notes.txt");
  // A click into the field keeps what was typed there.
  window->rename_entry()->set_text("Typed.txt");
  view_model->set_edit_name("Typed.txt");
  ASSERT_TRUE(window_click(*window->rename_entry(), 1));
  window_pause(std::chrono::milliseconds(1200));
  ASSERT_NE(window->rename_entry(), nullptr);
  EXPECT_EQ(window->rename_entry()->get_text(), "Typed.txt");
  EXPECT_EQ(view_model->edit_name(), "Typed.txt") << "no second rename began";
  view_model->cancel_rename();
  ASSERT_TRUE(window_settle([&] { return window->rename_entry() == nullptr; }));

  // Shift held: no rename.
  ASSERT_TRUE(zul::testing::run_xdotool({"keydown", "shift"}));
  ASSERT_TRUE(window_click(*window_label(window->table(), "Notes.txt"), 1));
  ASSERT_TRUE(zul::testing::run_xdotool({"keyup", "shift"}));
  window_pause(std::chrono::milliseconds(1200));
  EXPECT_FALSE(view_model->editing_id().has_value());
}

TEST_F(StorageWindowFixture, TheUploadPanelSendsTheChosenFile) {
  if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
  view_model->list("Photos");
  ASSERT_TRUE(window_settle([&] { return shown_names() == std::vector<std::string>{"beach.jpg"}; }));
  ASSERT_TRUE(window_settle([&] { return window->upload_button().get_sensitive() && window->get_mapped(); }));
  const std::string chosen = dir.path() + "/chosen.txt";
  window_write(chosen, "picked in the panel");
  auto panel = [] () -> Gtk::Window * {
    for (Gtk::Window *w : Gtk::Window::list_toplevels())
      if (w->get_title().raw() == "Upload" && w->get_mapped()) return w;
    return nullptr;
  };
  // The chooser keeps its location mode from one opening to the next: it
  // starts with the path bar, so that Ctrl+L opens the field rather than
  // closing one a previous opening left open (Ctrl+L toggles it).
  {
    GSettings *chooser_settings = g_settings_new("org.gtk.gtk4.Settings.FileChooser");
    g_settings_set_string(chooser_settings, "location-mode", "path-bar");
    g_object_unref(chooser_settings);
  }
  // The text of the panel's focused text field, if a text field has the
  // focus (the location field once it is open).
  auto location = [&] () -> std::optional<std::string> {
    Gtk::Window *w = panel();
    GtkWidget *focus = w ? gtk_window_get_focus(w->gobj()) : nullptr;
    if (focus == nullptr || !GTK_IS_EDITABLE(focus) || !gtk_widget_get_mapped(focus)) return std::nullopt;
    return std::string(gtk_editable_get_text(GTK_EDITABLE(focus)));
  };

  // Cancelled: nothing is sent.
  g_signal_emit_by_name(window->upload_button().gobj(), "clicked");
  ASSERT_TRUE(window_settle([&] { return panel() != nullptr; }));
  ASSERT_TRUE(zul::testing::run_xdotool({"windowfocus", "--sync", window_xid(*panel())}));
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "--delay", "60", "Escape"}));
  ASSERT_TRUE(window_settle([&] { return panel() == nullptr; }));
  EXPECT_TRUE(transfers.items().empty());

  // A file's name pasted into the location field and confirmed goes to the
  // listed folder.
  g_signal_emit_by_name(window->upload_button().gobj(), "clicked");
  ASSERT_TRUE(window_settle([&] { return panel() != nullptr; }));
  ASSERT_TRUE(zul::testing::run_xdotool({"windowfocus", "--sync", window_xid(*panel())}));
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "--delay", "60", "ctrl+l"}));
  // The chooser opens its field and loads its first folder asynchronously:
  // keys before the field has the focus start a search instead, and Return
  // before the field holds the whole name answers with something else.
  ASSERT_TRUE(window_settle([&] { return location().has_value(); })) << "the location field never had the focus";
  // Pasted, not typed key by key: the field's completion, which runs as
  // each folder of a typed name loads, rewrites the text between keys under
  // load (seen: "/tmp/zul-test-MM1O0" left of a 31-character name), while a
  // paste is one insertion the completion has nothing to add to.
  window->get_clipboard()->set_text(chosen);
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "--delay", "60", "ctrl+v"}));
  ASSERT_TRUE(window_settle([&] { return location() == chosen; }, 20))
      << "the location field shows \"" << location().value_or("(no field focused)") << "\"";
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "--delay", "60", "Return"}));
  gchar *bytes = nullptr;
  ASSERT_TRUE(window_settle([&] {
    g_free(bytes);
    bytes = nullptr;
    return g_file_get_contents((root.path() + "/Photos/chosen.txt").c_str(), &bytes, nullptr, nullptr) &&
           std::string(bytes) == "picked in the panel";
  }));
  g_free(bytes);
  EXPECT_EQ(panel(), nullptr);
}

// A folder of 10,000 items from a framework stand-in that answers every
// listing at once and records deletions: the window must stay a list
// model (rows made only for what is on screen).
class ManyItemsFilestorage : public RemoteFilestorage {
 public:
  std::vector<std::optional<std::string>> listed;
  std::vector<std::string> deleted;

  void list_folder(std::optional<std::string> path,
                   std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler) override {
    listed.push_back(path);
    std::vector<RemoteEntry> entries;
    if (!path) {
      for (int i = 0; i < 10000; ++i) {
        RemoteEntry e;
        const bool folder = i % 100 == 0;
        e.item_type = folder ? 0 : 1;
        // Every 50th a read-me, in mixed case, to be found by a search.
        const std::string stem = i % 50 == 25 ? (i % 100 == 25 ? "ReadMe-" : "thread-") : "file-";
        e.path = folder ? "dir-" + std::to_string(i) : stem + std::to_string(i) + ".txt";
        e.size = static_cast<std::uint64_t>(i) * 7;
        e.time_us = 1700000000000000LL + i;
        entries.push_back(std::move(e));
      }
    } else {
      RemoteEntry inner;
      inner.path = *path + "/inside.txt";
      entries.push_back(inner);
    }
    handler(std::nullopt, std::move(entries));
  }
  void download_file(const RemoteEntry &, std::function<void(std::optional<StorageError>, std::optional<std::string>)>,
                     Progress) override {}
  void delete_file(const RemoteEntry &entry, Done handler) override {
    deleted.push_back(entry.path);
    handler(std::nullopt);
  }
  void move_file(const RemoteEntry &, const std::string &, Done) override {}
  void create_folder(const std::string &, Done) override {}
  void upload_files(const std::vector<std::string> &, const std::string &, Done, Progress,
                    std::function<void(std::uint32_t)>) override {}
  void stop_download_file(const std::string &) override {}
  void stop_upload_files(std::uint32_t) override {}
};

// Widgets under `root` with the CSS name `name`.
std::size_t window_count_css(Gtk::Widget &root, const std::string &name) {
  std::size_t n = root.get_css_name().raw() == name ? 1 : 0;
  for (Gtk::Widget *child = root.get_first_child(); child != nullptr; child = child->get_next_sibling())
    n += window_count_css(*child, name);
  return n;
}

TEST(StorageWindowManyItems, StaysAListDeletesOnlyWhatTheSearchShowsAndEntersAFolder) {
  if (!StorageWindowFixture::display().ok()) ZUL_SKIP_WITHOUT_PEER(StorageWindowFixture::display().reason());
  if (!zul::testing::has_xdotool()) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
  gtk_init();
  Gtk::init_gtkmm_internals();
  // xdotool's two presses of the double click below are 80 ms apart, but
  // on a loaded machine xdotool may not run again for longer than the
  // default 400 ms, and the window (which follows the setting) then sees
  // two single clicks. This test is not about the setting's value: allow
  // the presses 2 s, as a user may, and put the setting back afterwards.
  GtkSettings *settings = gtk_settings_get_default();
  gint double_click_time = 0;
  g_object_get(settings, "gtk-double-click-time", &double_click_time, nullptr);
  g_object_set(settings, "gtk-double-click-time", 2000, nullptr);
  struct RestoreDoubleClick {
    GtkSettings *settings;
    gint time;
    ~RestoreDoubleClick() { g_object_set(settings, "gtk-double-click-time", time, nullptr); }
  } restore{settings, double_click_time};
  zul::test::TempDir dir;
  GlibMainLoop loop{nullptr};
  UserDefaults defaults{dir.path() + "/defaults.ini"};
  StorageBrowser browser;
  StorageTransferQueue transfers;
  auto fake = std::make_shared<ManyItemsFilestorage>();
  auto coordinator = std::make_shared<StorageCoordinator>(browser, transfers, StorageCoordinatorHooks{});
  coordinator->attach(fake, "localhost", dir.path());
  browser.set_download_status(1);
  browser.set_upload_status(1);
  FilestorageViewModel view_model(browser, transfers, coordinator, defaults, loop);
  auto window = std::make_unique<FilestorageWindow>(view_model, coordinator);
  window->present();
  view_model.list("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 10000 && window->get_mapped(); }));
  ASSERT_TRUE(window_settle([&] { return window_label(window->table(), "dir-0/") != nullptr; }));
  window_pause(std::chrono::milliseconds(300));
  // Rows exist for what is on screen (and a margin), not for every item.
  EXPECT_LT(window_count_css(window->table(), "row"), 500u);
  // A loaded machine may not have a frame to render yet: try until it has.
  EXPECT_TRUE(window_settle([&] {
    return zul::testing::save_widget_png(GTK_WIDGET(window->gobj()),
                                         std::string(ZULVIEWER_STORAGE_SHOTS) + "/storage-window-10000.png");
  }));

  // Select a file the search will hide, then search "READ": the read-mes
  // and the threads stay, folded for case.
  const std::string hidden = "file-1.txt";
  view_model.set_search_text("READ");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 200; })) << window->row_count();
  for (const auto &item : view_model.display_items())
    ASSERT_NE(item.name().find("ead"), std::string::npos) << item.name();
  // Everything shown, and the hidden file, selected.
  std::set<std::string> selected{hidden};
  for (const auto &item : view_model.display_items()) selected.insert(item.id());
  view_model.set_selected_ids(selected);
  ASSERT_TRUE(window_settle([&] { return window->table().get_model()->is_selected(0); }));
  window->table().grab_focus();
  ASSERT_TRUE(zul::testing::run_xdotool({"windowfocus", "--sync", window_xid(*window)}));
  ASSERT_TRUE(zul::testing::run_xdotool({"key", "--clearmodifiers", "ctrl+Delete"}));
  ASSERT_TRUE(window_settle([&] { return fake->deleted.size() == 200; })) << fake->deleted.size();
  EXPECT_EQ(std::count(fake->deleted.begin(), fake->deleted.end(), hidden), 0) << "the search hid it";
  for (const auto &path : fake->deleted) EXPECT_NE(path.find("ead"), std::string::npos) << path;

  // Without a search, a double click on a folder's row enters it.
  view_model.set_search_text("");
  ASSERT_TRUE(window_settle([&] { return window->row_count() == 10000; }));
  ASSERT_TRUE(window_settle([&] { return window_label(window->table(), "dir-100/") != nullptr; }));
  ASSERT_TRUE(window_click(*window_label(window->table(), "dir-100/"), 1, 2));
  ASSERT_TRUE(window_settle([&] { return browser.current_path() == "dir-100"; }));
  // The window shows the folder's listing once it has taken the change.
  EXPECT_TRUE(window_settle([&] { return window->row_count() == 1u; })) << window->row_count();
  EXPECT_EQ(fake->listed.back(), std::optional<std::string>("dir-100"));
  window->destroy();
  window.reset();
  window_settle([] { return g_main_context_pending(nullptr) == FALSE; }, 2);
}

}  // namespace
}  // namespace zul::viewer::storage
