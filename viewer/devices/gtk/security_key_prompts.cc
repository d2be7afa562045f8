#include "devices/gtk/security_key_prompts.hpp"

#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/widget.h>

#include "platform/i18n.hpp"
#include "ui/gtk/common.hpp"

namespace zul::viewer::devices {
namespace {

Gtk::Label *prompts_explanation(const std::string &text) {
  auto *label = ui::make_text(text, "zul-secondary");
  label->set_max_width_chars(1);  // wraps inside the sheet's column
  return label;
}

Gtk::Widget *prompts_gap() {
  auto *gap = Gtk::make_managed<Gtk::Box>();
  gap->set_size_request(-1, 8);
  return gap;
}

void prompts_style_field(Gtk::PasswordEntry &field, const char *placeholder) {
  field.property_placeholder_text() = tr(placeholder);
  // A password entry listens to the keyboard's caps-lock state while it has
  // the focus and GTK 4.8 forgets to stop when it goes away focused: the
  // next keyboard change then reaches a freed entry. Giving the focus up
  // first ends the listening.
  field.signal_unrealize().connect(
      [&field] {
        GtkWidget *entry = GTK_WIDGET(field.gobj());
        if (gtk_widget_get_focus_child(entry) == nullptr) return;
        if (GtkRoot *root = gtk_widget_get_root(entry)) gtk_root_set_focus(root, nullptr);
      },
      false);
  ui::set_accessible_label(field, tr(placeholder));
  field.add_css_class("zul-large");
}

Gtk::Label *prompts_red_caption(const std::string &text) {
  auto *label = ui::make_text(text, "caption");
  label->add_css_class("error");
  label->set_max_width_chars(1);
  return label;
}

// The field's text into the model's string; the entry keeps its own copy in
// GTK's non-pageable buffer.
void prompts_copy_text(Gtk::PasswordEntry &field, std::string &into) {
  wipe_secret(into);
  into = field.get_text().raw();
}

std::string prompts_escape(const std::string &text) { return Glib::Markup::escape_text(text).raw(); }

}  // namespace

std::string security_key_touch_text(std::uint32_t request_type) {
  switch (request_type) {
    case 0: return tr("Insert your security key and touch it.");
    case 1: return tr("Touch your security key to complete request.");
    default: return {};
  }
}

SecurityKeyTouchPrompt::SecurityKeyTouchPrompt(std::uint32_t request_type, const std::string &relying_party,
                                               std::function<void()> completion)
    : ui::DialogSheet({tr("Use your security key with ") + relying_party, ui::DialogSheetModel::kDefaultWidth,
                       completion}) {
  text_ = prompts_explanation(security_key_touch_text(request_type));
  add(*text_);
  add(*prompts_gap());
  auto *cancel = ui::make_wide_button(tr("Cancel"));
  cancel->signal_clicked().connect([completion] {
    if (completion) completion();
  });
  add(*cancel);
}

SecurityKeyPinPrompt::SecurityKeyPinPrompt(bool retry, std::uint64_t attempts_remaining,
                                           std::function<void(std::optional<std::string>)> completion)
    : ui::DialogSheet({tr("PIN required"), ui::DialogSheetModel::kDefaultWidth, nullptr}),
      model_(std::make_unique<PinPrompt>(retry, attempts_remaining, std::move(completion))) {
  add(*prompts_explanation(tr("Please enter your security key PIN.")));
  add(*prompts_gap());
  prompts_style_field(field_, "PIN");
  add(field_);
  if (auto line = model_->retry_text()) {
    retry_line_ = prompts_red_caption(*line);
    add(*retry_line_);
  }
  add(*prompts_gap());
  ui::DialogActionsModel actions;
  actions.cancel_label = "Cancel";
  actions.confirm_label = "Next";
  actions.confirm_disabled = true;
  actions.on_cancel = [this] {
    model_->cancel();
    answered();
  };
  actions.on_confirm = [this] {
    model_->next();
    if (model_->answered()) answered();
  };
  add_actions(std::move(actions));
  field_.signal_changed().connect([this] {
    if (model_->answered()) return;
    prompts_copy_text(field_, model_->pin());
    set_confirm_disabled(!model_->next_enabled());
  });
  // Return is the frame's: "Next" while the field has text, else nothing.
  signal_map().connect([this] { field_.grab_focus(); });
}

SecurityKeyPinPrompt::~SecurityKeyPinPrompt() = default;

void SecurityKeyPinPrompt::answered() {
  field_.set_text("");
  set_confirm_disabled(true);
}

SecurityKeyPinSetupPrompt::SecurityKeyPinSetupPrompt(std::function<void(std::optional<std::string>)> completion)
    : ui::DialogSheet({tr("PIN required"), ui::DialogSheetModel::kDefaultWidth,
                       [this] {
                         model_->cancel();
                         render();
                       }}),
      model_(std::make_unique<PinSetupPrompt>(std::move(completion))) {
  add(*prompts_explanation(tr("Set up a new PIN for your security key")));
  prompts_style_field(pin_field_, "New PIN");
  prompts_style_field(confirm_field_, "Confirm new PIN");
  add(pin_field_);
  add(confirm_field_);
  error_line_.add_css_class("caption");
  error_line_.add_css_class("error");
  error_line_.set_wrap(true);
  error_line_.set_max_width_chars(1);
  error_line_.set_xalign(0);
  add(error_line_);
  add(*prompts_gap());
  // The row by hand, not the frame's: Return submits only from the
  // confirmation field, never from the new PIN's.
  next_ = ui::make_wide_button(tr("Next"));
  next_->add_css_class("suggested-action");
  next_->signal_clicked().connect([this] { submit(); });
  auto *cancel = ui::make_wide_button(tr("Cancel"));
  cancel->signal_clicked().connect([this] {
    model_->cancel();
    render();
  });
  add(*next_);
  add(*cancel);
  set_default_action([this] {
    if (gtk_widget_get_focus_child(GTK_WIDGET(confirm_field_.gobj())) != nullptr) submit();
  });
  pin_field_.signal_changed().connect([this] {
    if (model_->answered()) return;
    prompts_copy_text(pin_field_, model_->pin());
    render();
  });
  confirm_field_.signal_changed().connect([this] {
    if (model_->answered()) return;
    prompts_copy_text(confirm_field_, model_->confirm_pin());
  });
  signal_map().connect([this] { pin_field_.grab_focus(); });
  render();
}

SecurityKeyPinSetupPrompt::~SecurityKeyPinSetupPrompt() = default;

void SecurityKeyPinSetupPrompt::submit() {
  model_->next();
  render();
}

void SecurityKeyPinSetupPrompt::render() {
  if (model_->answered()) {
    pin_field_.set_text("");
    confirm_field_.set_text("");
    next_->set_sensitive(false);
    return;
  }
  next_->set_sensitive(model_->next_enabled());
  error_line_.set_text(model_->error_text());
  error_line_.set_visible(!model_->error_text().empty());
}

SecurityKeyConfirmationPrompt::SecurityKeyConfirmationPrompt(const std::string &user_name,
                                                             const std::string &relying_party,
                                                             std::function<void(bool)> completion)
    : ui::DialogSheet({tr("Security key setup"), ui::DialogSheetModel::kDefaultWidth, nullptr}) {
  auto *text = prompts_explanation("");
  const std::string site = "<b>" + prompts_escape(relying_party) + "</b>";
  text->set_markup(prompts_escape(tr("Set up your security key to sign in to ")) + site + prompts_escape(tr(" as ")) +
                   "<b>" + prompts_escape(user_name) + "</b>" + prompts_escape(tr(".\nThis will let ")) + site +
                   prompts_escape(tr(" see the make and model of your security key.")));
  add(*text);
  add(*prompts_gap());
  auto answered = std::make_shared<bool>(false);
  auto answer = [completion = std::move(completion), answered](bool yes) {
    if (*answered) return;
    *answered = true;
    if (completion) completion(yes);
  };
  ui::DialogActionsModel actions;
  actions.cancel_label = "Cancel";
  actions.confirm_label = "Next";
  actions.on_cancel = [answer] { answer(false); };
  actions.on_confirm = [answer] { answer(true); };
  add_actions(std::move(actions));
}

SecurityKeyCredentialPrompt::SecurityKeyCredentialPrompt(std::vector<std::string> credentials,
                                                         const std::string &relying_party,
                                                         std::function<void(std::optional<std::size_t>)> completion)
    : ui::DialogSheet({tr("Choose a passkey"), ui::DialogSheetModel::kDefaultWidth, nullptr}),
      credentials_(std::move(credentials)),
      completion_(std::move(completion)) {
  add(*prompts_explanation(tr("Which passkey do you want to use for ") + relying_party + "?"));
  add(*prompts_gap());
  // Rows are the indices, so two credentials of one name stay two rows.
  std::vector<std::string> indices;
  for (std::size_t i = 0; i < credentials_.size(); ++i) indices.push_back(std::to_string(i));
  selection_ = std::make_unique<ui::SelectionListModel<std::string>>(
      indices, [this](const std::string &index) { return credentials_.at(std::stoul(index)); }, "0");
  list_ = Gtk::make_managed<ui::SelectionList>(*selection_);
  add(*list_);
  add(*prompts_gap());
  ui::DialogActionsModel actions;
  actions.cancel_label = "Cancel";
  actions.confirm_label = "Next";
  // An empty list has nothing to choose.
  actions.confirm_disabled = credentials_.empty();
  actions.on_cancel = [this] { answer(std::nullopt); };
  actions.on_confirm = [this] {
    CredentialChoice choice{credentials_.size(), std::nullopt};
    if (selection_->selected_row()) choice.selected = *selection_->selected_row();
    answer(choice.answer());
  };
  add_actions(std::move(actions));
}

void SecurityKeyCredentialPrompt::answer(std::optional<std::size_t> index) {
  if (answered_) return;
  answered_ = true;
  if (completion_) completion_(index);
}

}  // namespace zul::viewer::devices
