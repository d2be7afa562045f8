// The connection screens and dialogs as widgets. Each builds its model from
// the flow state or sheet it is given and only draws it; every answer goes
// through the model.
#pragma once

#include <gdkmm/enums.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/enums.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/text.h>
#include <sigc++/connection.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/model/about.hpp"
#include "ui/model/dialogs.hpp"
#include "ui/model/prompts.hpp"
#include "ui/model/start_view.hpp"

namespace zul::viewer::ui {

// A screen: a vertical column of the screens' width, 8 pixels apart.
class ScreenColumn : public Gtk::Box {
 public:
  ScreenColumn();
};

// A Gtk::Text (managed) with the accessible role of a text box.
Gtk::Text &screens_text_box();

class StartViewWidget : public Gtk::Overlay {
 public:
  StartViewWidget(WindowState &window, StartViewModel::Filter filter, MainLoop &loop,
                  std::function<void(const std::string &)> completion, std::function<void()> on_diagnose);
  StartViewModel &model() { return model_; }
  Gtk::Text &field() { return field_; }
  // Runs after each redraw with the number of suggestion rows shown.
  std::function<void(std::size_t)> on_render;
  // Gives the keyboard to the screen's own control: "Connect Again" where
  // the last session offers it (the field would open its suggestions over
  // that button), else (with `or_the_field`) the address field.
  void take_keyboard(bool or_the_field);
  // Shows the window's state as it is now (a new session result); whether
  // the status line changed.
  bool refresh();

 private:
  void render();
  void render_status(const StartViewModel::StatusLine &line);
  bool on_key(guint keyval, guint keycode, Gdk::ModifierType state);
  StartViewModel model_;
  Gtk::Button *connect_again_ = nullptr;
  ScreenColumn column_;
  Gtk::Overlay capsule_overlay_;
  Gtk::Box capsule_{Gtk::Orientation::HORIZONTAL};
  // A text box to assistive technologies: a bare GtkText has no role of
  // its own (an entry gives it one) and was read as nothing.
  Gtk::Text &field_ = screens_text_box();
  Gtk::Label completion_;
  Gtk::Box status_{Gtk::Orientation::HORIZONTAL, 6};
  // The status line as last built: rebuilt only when it changes, so that a
  // press on its button survives the focus leaving the field.
  std::optional<StartViewModel::StatusLine> shown_status_;
  // The recent connection the arrow keys picked, as the field's accessible
  // description: the rows take no focus, so a screen reader hears of the
  // pick through the field that has it.
  std::string described_row_;
  Gtk::Button connect_;
  Gtk::ScrolledWindow suggestions_;
  Gtk::Box suggestion_rows_{Gtk::Orientation::VERTICAL, 0};
  bool rendering_ = false;
};

class AuthenticationPromptWidget : public ScreenColumn {
 public:
  AuthenticationPromptWidget(const AuthenticationPromptState &state, Clipboard &clipboard, MainLoop &loop);
  ~AuthenticationPromptWidget() override;
  AuthenticationPromptModel &model() { return model_; }

 private:
  void render();
  // The fields' handlers reach this prompt's members: cut before they go.
  std::vector<sigc::connection> field_connections_;
  AuthenticationPromptModel model_;
  Gtk::Entry username_;
  PasswordField *password_ = nullptr;
  Gtk::CheckButton show_password_;
  Gtk::Button *log_in_ = nullptr;
};

class CertificatePromptWidget : public ScreenColumn {
 public:
  CertificatePromptWidget(const CertificatePromptState &state, Services services, MainLoop &loop);
  CertificatePromptModel &model() { return model_; }

 private:
  CertificatePromptModel model_;
};

class SessionPromptWidget : public ScreenColumn {
 public:
  SessionPromptWidget(const SessionPromptState &state, Clipboard &clipboard, MainLoop &loop);
  SessionPromptModel &model() { return model_; }

 private:
  SessionPromptModel model_;
};

class LoadingViewWidget : public ScreenColumn {
 public:
  LoadingViewWidget(LoadingViewModel::Step step, const std::string &host, std::function<void()> completion,
                    MainLoop &loop);
  ~LoadingViewWidget() override;
  LoadingViewModel &model() { return model_; }
  // The keyboard to the screen, so that Escape reaches it.
  void take_keyboard();

 private:
  void render();
  LoadingViewModel model_;
  Gtk::Button *cancel_ = nullptr;
  Gtk::Label *title_ = nullptr;
  Gtk::Label *status_ = nullptr;
  Gtk::ProgressBar progress_;
  sigc::connection pulse_;
};

class ConfirmDisconnectWidget : public DialogSheet {
 public:
  explicit ConfirmDisconnectWidget(const ConfirmDisconnectSheet &sheet);

 private:
  explicit ConfirmDisconnectWidget(std::unique_ptr<ConfirmDisconnectModel> model);
  std::unique_ptr<ConfirmDisconnectModel> model_;
};

class UnsafeDownloadPathWidget : public DialogSheet {
 public:
  UnsafeDownloadPathWidget(const UnsafeDownloadPathSheet &sheet, Clipboard &clipboard, MainLoop &loop);

 private:
  UnsafeDownloadPathWidget(std::unique_ptr<UnsafeDownloadPathModel> model, Clipboard &clipboard, MainLoop &loop);
  void choose_folder();
  std::unique_ptr<UnsafeDownloadPathModel> model_;
  Glib::RefPtr<Gtk::FileChooserNative> chooser_;
};

class AccessibilityPromptWidget : public DialogSheet {
 public:
  AccessibilityPromptWidget(const AccessibilityPromptSheet &sheet, Services services, MainLoop &loop,
                            std::string process_name = accessibility_process_name());

 private:
  AccessibilityPromptWidget(std::unique_ptr<AccessibilityPromptModel> model, Services services, MainLoop &loop);
  std::unique_ptr<AccessibilityPromptModel> model_;
};

class AboutWidget : public Gtk::Box {
 public:
  AboutWidget(SystemInfo info, Services services, MainLoop &loop, std::string resources = resources_dir());
  AboutModel &model() { return model_; }

 private:
  void render();
  AboutModel model_;
  Gtk::Button copy_;
  Gtk::Box copy_box_{Gtk::Orientation::HORIZONTAL, 6};
  SymbolSwap *copy_symbol_ = nullptr;
  Gtk::Label copy_label_;
};

}  // namespace zul::viewer::ui
