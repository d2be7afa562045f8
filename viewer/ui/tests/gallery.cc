// Shows one connection screen or dialog in one state, for screenshots and
// for the tests that drive the screens with the keyboard and the pointer.
// Usage: zulviewer-ui-gallery <scene>. It prints "ready" once the window is
// drawn, then one line per button ("button <name> <x> <y>": its centre in
// the window's surface), and one line per answer ("answer: ...").
#include <giomm/application.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "ui/gtk/screens.hpp"
#include "ui/gtk/window_helpers.hpp"

namespace zul::viewer::ui {
namespace {

void gallery_say(const std::string &line) {
  std::cout << line << std::endl;
}

std::string gallery_optional(const std::optional<std::string> &value) { return value ? "\"" + *value + "\"" : "none"; }

class PrintingOpener final : public UrlOpener {
 public:
  void open(const std::string &uri) override { gallery_say("open: " + uri); }
};

ConnectionConfig gallery_config(std::string host, std::optional<std::string> user = std::nullopt) {
  ConnectionConfig config;
  config.host = std::move(host);
  config.username = std::move(user);
  return config;
}

std::string gallery_first_label(Gtk::Widget &widget) {
  if (auto *label = dynamic_cast<Gtk::Label *>(&widget)) return label->get_text();
  for (auto *child = widget.get_first_child(); child; child = child->get_next_sibling()) {
    auto text = gallery_first_label(*child);
    if (!text.empty()) return text;
  }
  return {};
}

void gallery_report_buttons(Gtk::Widget &widget, Gtk::Window &window) {
  if (auto *button = dynamic_cast<Gtk::Button *>(&widget); button && button->get_mapped()) {
    graphene_rect_t bounds;
    if (gtk_widget_compute_bounds(GTK_WIDGET(button->gobj()), GTK_WIDGET(window.gobj()), &bounds)) {
      double sx = 0, sy = 0;
      gtk_native_get_surface_transform(GTK_NATIVE(window.gobj()), &sx, &sy);
      std::string name = gallery_first_label(*button);
      if (auto newline = name.find('\n'); newline != std::string::npos) name = name.substr(0, newline);
      const char *kind = dynamic_cast<CopyableTextRow *>(button) ? "copyable" : "button";
      std::printf("%s %s|%d %d\n", kind, name.c_str(), static_cast<int>(sx + bounds.origin.x + bounds.size.width / 2),
                  static_cast<int>(sy + bounds.origin.y + bounds.size.height / 2));
    }
  }
  for (auto *child = widget.get_first_child(); child; child = child->get_next_sibling())
    gallery_report_buttons(*child, window);
}

class Gallery {
 public:
  explicit Gallery(std::string scene) : scene_(std::move(scene)) {}

  bool build(Gtk::Window &window) {
    window.set_title("zul gallery: " + scene_);
    window.set_default_size(560, 680);
    install_style();
    Gtk::Widget *screen = make_screen();
    if (!screen) return false;
    window.set_child(*screen);
    return true;
  }

  void after_map(Gtk::Window &window) {
    if (scene_ == "loading-late") manual_.advance(std::chrono::seconds(20));
    if (sheet_) host_->present(*sheet_);
    Glib::signal_timeout().connect_once(
        [this, &window] {
          gallery_say("ready");
          gallery_report_buttons(window, window);
          std::fflush(stdout);
        },
        300);
  }

 private:
  Gtk::Widget *make_screen() {
    Services services{&clipboard_, &opener_, &trust_};
    auto say_bool = [](bool value) { gallery_say(std::string("answer: ") + (value ? "true" : "false")); };
    if (scene_.starts_with("start")) {
      if (scene_ == "start-failed") {
        window_.last_session_result = SessionResult{SessionResult::Kind::ConnectionError, 2, "Host Unreachable"};
        window_.can_diagnose = true;
        window_.url_text = "zul://desk.example.com";
      }
      history_ = {gallery_config("ws1.example.com"), gallery_config("ws2.example.com", "ann"),
                  gallery_config("WS3.Example.net"), gallery_config("build.example.org")};
      auto *view = Gtk::make_managed<StartViewWidget>(
          window_,
          [this](std::string_view query) {
            std::vector<ConnectionConfig> out;
            if (query.empty()) return out;
            for (const auto &entry : history_) {
              std::string id = entry.id();
              for (auto &c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              if (id.find(query) != std::string::npos) out.push_back(entry);
            }
            return out;
          },
          loop_, [](const std::string &text) { gallery_say("answer: " + text); },
          [] { gallery_say("diagnose"); });
      view->on_render = [this, view](std::size_t rows) {
        if (rows == last_rows_) return;
        last_rows_ = rows;
        gallery_say("suggestions: " + std::to_string(rows) + " text: " + view->model().text());
      };
      return view;
    }
    if (scene_ == "auth-first" || scene_ == "auth-failed") {
      const bool failed = scene_ == "auth-failed";
      credentials_ = std::make_unique<Credentials>(failed ? "ann" : "", failed ? "wrong-password" : "");
      AuthenticationPromptState state{"b\xC3\xBC" "cher.example", credentials_.get(), failed,
                                      [this](bool value) {
                                        gallery_say(std::string("answer: ") + (value ? "true" : "false") +
                                                    " user: " + credentials_->username() +
                                                    " password-length: " + std::to_string(credentials_->password().size()));
                                      }};
      return Gtk::make_managed<AuthenticationPromptWidget>(state, clipboard_, loop_);
    }
    if (scene_ == "cert-expired" || scene_ == "cert-plain") {
      Certificate certificate;
      certificate.sha1_fingerprint = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
      certificate.sha256_fingerprint = std::string(64, 'a');
      certificate.subject = "CN=desk.example.com";
      certificate.issuer = "CN=Example Issuing CA";
      certificate.not_before = 1577836800;  // 2020-01-01
      certificate.not_after = scene_ == "cert-expired" ? 1672531200 : 4102444800;
      CertificateFlags flags;
      flags.expired = scene_ == "cert-expired";
      flags.unknown_ca = true;
      return Gtk::make_managed<CertificatePromptWidget>(
          CertificatePromptState{"desk.example.com", certificate, flags, say_bool}, services, loop_);
    }
    if (scene_ == "session-two") {
      return Gtk::make_managed<SessionPromptWidget>(
          SessionPromptState{"desk.example.com", {"console", "session-2"},
                             [](std::optional<std::string> id) { gallery_say("answer: " + gallery_optional(id)); }},
          clipboard_, loop_);
    }
    if (scene_ == "loading" || scene_ == "loading-late") {
      return Gtk::make_managed<LoadingViewWidget>(
          LoadingViewModel::Step::Connecting, "desk.example.com", [] { gallery_say("answer: cancel"); },
          scene_ == "loading-late" ? static_cast<MainLoop &>(manual_) : static_cast<MainLoop &>(loop_));
    }
    if (scene_ == "controls") {
      // The shared controls on their own: history buttons, badges, the
      // plain password field and a framed list.
      auto *column = Gtk::make_managed<ScreenColumn>();
      history_nav_.push("/home");
      history_nav_.push("/home/docs");
      history_nav_.go_back();
      auto *toolbar = Gtk::make_managed<NavigationToolbar>(history_nav_);
      toolbar->set_halign(Gtk::Align::START);
      column->append(*toolbar);
      auto *badges = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
      for (auto tint : {Tint::Red, Tint::Orange, Tint::Accent, Tint::Green}) badges->append(*make_badge_dot(tint));
      for (std::int64_t count : {1, 9, 10, 250}) badges->append(*make_badge_count(count));
      column->append(*badges);
      PasswordFieldModel plain;
      plain.placeholder = "Proxy password";
      plain.style = PasswordFieldModel::Style::Plain;
      column->append(*Gtk::make_managed<PasswordField>(plain));
      list_ = std::make_unique<SelectionListModel<std::string>>(
          std::vector<std::string>{"Key A", "Key B", "Key C"}, [](const std::string &s) { return s; }, "Key B");
      column->append(*Gtk::make_managed<SelectionList>(*list_));
      column->append(*Gtk::make_managed<CopyableTextRow>("0x1d6b:0x0104", clipboard_, loop_));
      return column;
    }
    if (scene_ == "save-panel") {
      // The save panel as the connection file's: "alpha.zul" proposed.
      auto *button = Gtk::make_managed<Gtk::Button>("Save\u2026");
      button->signal_clicked().connect([button] {
        show_save_panel(dynamic_cast<Gtk::Window *>(button->get_root()),
                        SavePanelSpec{"Save", "alpha.zul", "Connection File", "zul", "application/octet-stream"},
                        [](std::optional<std::string> path) { gallery_say("answer: " + gallery_optional(path)); });
      });
      return button;
    }
    if (scene_ == "panel") {
      // A floating panel kept by its caller: shown twice, made once, centred
      // over the window. The button stays clear of the panel.
      auto *button = Gtk::make_managed<Gtk::Button>("Show Panel");
      button->set_valign(Gtk::Align::START);
      button->set_halign(Gtk::Align::START);
      button->signal_clicked().connect([this, button] {
        auto *window = dynamic_cast<Gtk::Window *>(button->get_root());
        if (!panel_) ++panels_made_;
        show_panel(panel_, window, "Gallery Panel", [] {
          auto *content = Gtk::make_managed<Gtk::Label>("Panel content");
          content->set_size_request(200, 100);
          return content;
        });
        Glib::signal_timeout().connect_once(
            [this] {
              auto frame = window_frame(*panel_);
              gallery_say("panel: made " + std::to_string(panels_made_) +
                          (frame ? " at " + std::to_string(frame->get_x()) + " " + std::to_string(frame->get_y())
                                 : std::string(" nowhere")));
            },
            300);
      });
      return button;
    }
    if (scene_ == "about") return Gtk::make_managed<AboutWidget>(SystemInfo::collect(), services, loop_);
    if (scene_ == "disconnect" || scene_ == "download" || scene_ == "accessibility") {
      auto *content = Gtk::make_managed<Gtk::Label>("The session's desktop");
      content->set_size_request(560, 680);
      host_ = Gtk::make_managed<SheetHost>(*content);
      if (scene_ == "disconnect")
        sheet_ = Gtk::make_managed<ConfirmDisconnectWidget>(ConfirmDisconnectSheet{"desk.example.com", say_bool});
      else if (scene_ == "download")
        sheet_ = Gtk::make_managed<UnsafeDownloadPathWidget>(
            UnsafeDownloadPathSheet{"/srv/shared/incoming",
                                    [](std::optional<std::string> path) { gallery_say("answer: " + gallery_optional(path)); }},
            clipboard_, loop_);
      else
        sheet_ = Gtk::make_managed<AccessibilityPromptWidget>(
            AccessibilityPromptSheet{[] { gallery_say("answer: done"); }}, services, loop_);
      return host_;
    }
    return nullptr;
  }

  std::string scene_;
  GlibMainLoop loop_{nullptr};
  ManualMainLoop manual_;
  GdkTextClipboard clipboard_;
  PrintingOpener opener_;
  SwitchableTrust trust_{false};  // shows the accessibility prompt
  WindowState window_;
  std::vector<ConnectionConfig> history_;
  std::unique_ptr<Credentials> credentials_;
  NavigationHistory<std::string> history_nav_{"/"};
  std::unique_ptr<SelectionListModel<std::string>> list_;
  SheetHost *host_ = nullptr;
  Gtk::Widget *sheet_ = nullptr;
  std::size_t last_rows_ = 0;
  std::unique_ptr<Gtk::Window> panel_;
  int panels_made_ = 0;
};

}  // namespace
}  // namespace zul::viewer::ui

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zulviewer-ui-gallery <scene>\n");
    return 2;
  }
  zul::viewer::ui::Gallery gallery(argv[1]);
  auto app = Gtk::Application::create("com.belvar.zul.gallery", Gio::Application::Flags::NON_UNIQUE);
  int status = 0;
  app->signal_activate().connect([&] {
    auto *window = new Gtk::Window();
    if (!gallery.build(*window)) {
      std::fprintf(stderr, "unknown scene: %s\n", argv[1]);
      status = 2;
      delete window;
      return;
    }
    app->add_window(*window);
    window->signal_map().connect([&gallery, window] { gallery.after_map(*window); });
    window->signal_hide().connect([window] { delete window; });
    window->present();
  });
  const int rc = app->run(1, argv);
  return status ? status : rc;
}
