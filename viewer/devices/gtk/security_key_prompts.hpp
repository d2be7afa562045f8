// The security key's five prompts as sheets over the shared dialog frame:
// touch, PIN, new PIN, consent to register and the credential choice. Each
// answers once through its completion; Escape gives the cancel answer. The
// PIN fields are masked entries whose texts are copied into the prompt
// models (which wipe them once answered) and cleared from the entries too.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/passwordentry.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/model/device_prompts.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::devices {

// The touch prompt's sentence for a request type: 0 asks to insert and
// touch, 1 to touch; any other type has an empty text.
std::string security_key_touch_text(std::uint32_t request_type);

class SecurityKeyTouchPrompt : public ui::DialogSheet {
 public:
  SecurityKeyTouchPrompt(std::uint32_t request_type, const std::string &relying_party, std::function<void()> completion);
  Gtk::Label &text() { return *text_; }

 private:
  Gtk::Label *text_ = nullptr;
};

class SecurityKeyPinPrompt : public ui::DialogSheet {
 public:
  SecurityKeyPinPrompt(bool retry, std::uint64_t attempts_remaining,
                       std::function<void(std::optional<std::string>)> completion);
  ~SecurityKeyPinPrompt() override;
  Gtk::PasswordEntry &field() { return field_; }
  // The red line while retrying, else null.
  Gtk::Label *retry_line() { return retry_line_; }
  bool next_enabled() const { return model_->next_enabled(); }

 private:
  void answered();
  std::unique_ptr<PinPrompt> model_;
  Gtk::PasswordEntry field_;
  Gtk::Label *retry_line_ = nullptr;
};

class SecurityKeyPinSetupPrompt : public ui::DialogSheet {
 public:
  explicit SecurityKeyPinSetupPrompt(std::function<void(std::optional<std::string>)> completion);
  ~SecurityKeyPinSetupPrompt() override;
  Gtk::PasswordEntry &pin_field() { return pin_field_; }
  Gtk::PasswordEntry &confirm_field() { return confirm_field_; }
  Gtk::Label &error_line() { return error_line_; }
  Gtk::Button &next_button() { return *next_; }

 private:
  void submit();
  void render();
  std::unique_ptr<PinSetupPrompt> model_;
  Gtk::PasswordEntry pin_field_, confirm_field_;
  Gtk::Label error_line_;
  Gtk::Button *next_ = nullptr;
};

class SecurityKeyConfirmationPrompt : public ui::DialogSheet {
 public:
  SecurityKeyConfirmationPrompt(const std::string &user_name, const std::string &relying_party,
                                std::function<void(bool)> completion);
};

class SecurityKeyCredentialPrompt : public ui::DialogSheet {
 public:
  // The whole sheet is held to this height; a longer list scrolls.
  static constexpr int kMaxHeight = 480;
  SecurityKeyCredentialPrompt(std::vector<std::string> credentials, const std::string &relying_party,
                              std::function<void(std::optional<std::size_t>)> completion);
  Gtk::ListView &list() { return list_->view(); }

 private:
  void answer(std::optional<std::size_t> index);
  std::vector<std::string> credentials_;
  std::function<void(std::optional<std::size_t>)> completion_;
  std::unique_ptr<ui::SelectionListModel<std::string>> selection_;
  ui::SelectionList *list_ = nullptr;
  bool answered_ = false;
};

}  // namespace zul::viewer::devices
