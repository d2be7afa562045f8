#include "window/network_settings_panel.hpp"

#include <gdkmm/enums.h>
#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/i18n.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kSettingsPanelLog = "ZUL:viewer";

Gtk::DropDown *network_panel_dropdown(const std::vector<std::string> &labels, unsigned selected) {
  std::vector<Glib::ustring> texts(labels.begin(), labels.end());
  auto *dropdown = Gtk::make_managed<Gtk::DropDown>(Gtk::StringList::create(texts));
  dropdown->set_selected(selected);
  return dropdown;
}

Gtk::Box *network_panel_row(const std::string &label, Gtk::Widget &control) {
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto *text = Gtk::make_managed<Gtk::Label>(label);
  text->set_hexpand(true);
  text->set_xalign(0);
  row->append(*text);
  row->append(control);
  return row;
}

}  // namespace

NetworkSettingsPanel::NetworkSettingsPanel(Gtk::Window &parent, Preferences &preferences)
    : cancel_(tr("Cancel")), apply_(tr("Apply")) {
  model_ = std::make_unique<session::NetworkSettingsModel>(preferences, [this] { close(); });
  auto &m = *model_;
  set_title(tr("Connection Settings"));
  set_transient_for(parent);
  set_modal(true);
  // As wide as its rows ask: a narrower width (it was 360) wrapped the
  // transport's description into a line more than its height was measured
  // for, and the last row stood cut off under the buttons while the screen
  // had room.
  set_resizable(false);
  frame_.set_margin(16);

  std::vector<std::string> transports, proxies;
  unsigned transport_index = 0, proxy_index = 0;
  for (const auto &[value, label] : session::NetworkSettingsModel::transport_options()) {
    if (value == m.transport) transport_index = static_cast<unsigned>(transports.size());
    transports.push_back(label);
  }
  for (const auto &[value, label] : session::NetworkSettingsModel::proxy_options()) {
    if (value == m.proxyType) proxy_index = static_cast<unsigned>(proxies.size());
    proxies.push_back(label);
  }
  transport_ = network_panel_dropdown(transports, transport_index);
  transport_->property_selected().signal_changed().connect([this] {
    model_->transport = session::NetworkSettingsModel::transport_options()[transport_->get_selected()].first;
    render();
  });
  content_.append(*network_panel_row(tr("Transport"), *transport_));
  description_.set_wrap(true);
  description_.set_xalign(0);
  description_.set_max_width_chars(48);
  description_.add_css_class("caption");
  description_.add_css_class("dim-label");
  content_.append(description_);
  content_.append(*port_row(tr("TCP Port"), m.webPort, &web_port_field_));
  udp_row_ = port_row(tr("UDP Port"), m.quicPort, &udp_port_field_);
  content_.append(*udp_row_);

  auto *proxy_header = Gtk::make_managed<Gtk::Label>(tr("Proxy"));
  proxy_header->set_xalign(0);
  proxy_header->add_css_class("heading");
  content_.append(*proxy_header);
  proxy_ = network_panel_dropdown(proxies, proxy_index);
  proxy_->property_selected().signal_changed().connect([this] {
    const auto before = model_->proxyPort;
    model_->choose_proxy_type(session::NetworkSettingsModel::proxy_options()[proxy_->get_selected()].first);
    if (model_->proxyPort != before && proxy_port_field_) show_port(*proxy_port_field_, model_->proxyPort);
    render();
  });
  content_.append(*network_panel_row(tr("Type"), *proxy_));

  hostname_.set_placeholder_text(tr("Hostname / IP Address"));
  hostname_.set_text(m.proxyHostname);
  hostname_.signal_changed().connect([this] {
    model_->proxyHostname = hostname_.get_text();
    render();
  });
  host_rows_.append(hostname_);
  host_rows_.append(*port_row(tr("Port"), m.proxyPort, &proxy_port_field_));
  authentication_.set_label(tr("Authentication"));
  authentication_.set_active(m.proxyRequirePassword);
  authentication_.signal_toggled().connect([this] {
    model_->proxyRequirePassword = authentication_.get_active();
    render();
  });
  host_rows_.append(authentication_);
  username_.set_placeholder_text(tr("Username"));
  username_.set_text(m.proxyUsername);
  username_.signal_changed().connect([this] { model_->proxyUsername = username_.get_text(); });
  credential_rows_.append(username_);
  password_.set_text(m.proxyPassword);
  password_.set_visibility(false);
  password_.set_input_purpose(Gtk::InputPurpose::PASSWORD);
  password_.set_placeholder_text(tr("Password"));
  password_.signal_changed().connect([this] { model_->proxyPassword = password_.get_text(); });
  credential_rows_.append(*network_panel_row(tr("Password"), password_));
  show_password_.set_label(tr("Show password"));
  show_password_.signal_toggled().connect([this] {
    model_->showProxyPassword = show_password_.get_active();
    password_.set_visibility(model_->showProxyPassword);
  });
  credential_rows_.append(show_password_);
  host_rows_.append(credential_rows_);
  content_.append(host_rows_);

  port_hint_.set_wrap(true);
  port_hint_.set_xalign(0);
  port_hint_.set_max_width_chars(48);
  port_hint_.add_css_class("error");
  port_hint_.set_visible(false);
  content_.append(port_hint_);

  auto *buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::END);
  buttons->append(cancel_);
  buttons->append(apply_);
  apply_.add_css_class("suggested-action");
  cancel_.signal_clicked().connect([this] { model_->cancel(); });
  apply_.signal_clicked().connect([this] { model_->apply(); });
  // Sized to the settings up to the height of the parent's monitor (less
  // the title bar and the buttons' row), beyond which they scroll.
  constexpr int kButtonRowRoom = 56;
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_propagate_natural_width(true);
  scroller_.set_propagate_natural_height(true);
  if (auto limit = ui::panel_content_limit(parent)) scroller_.set_max_content_height(std::max(1, *limit - kButtonRowRoom));
  scroller_.set_child(content_);
  ui::scroll_to_focus(scroller_);
  frame_.append(scroller_);
  frame_.append(*buttons);
  set_child(frame_);
  // Return in any field applies, as Apply is drawn as the default (and is
  // refused while it is disabled); on a focused button it presses that one.
  set_default_widget(apply_);
  for (Gtk::Entry *field : {&hostname_, &username_, &password_}) field->set_activates_default(true);

  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType) {
        if (keyval != GDK_KEY_Escape) return false;
        model_->cancel();
        return true;
      },
      false);
  add_controller(keys);
  render();
}

Gtk::Box *NetworkSettingsPanel::port_row(const std::string &label, std::int64_t &port, Gtk::Entry **field_out) {
  // Typed text reaches the model as a whole number (also above 65535,
  // which disables Apply); the stepper keeps to 1 … 65535.
  auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 2);
  auto *field = Gtk::make_managed<Gtk::Entry>();
  field->set_width_chars(6);
  field->set_max_width_chars(6);
  field->set_input_purpose(Gtk::InputPurpose::DIGITS);
  field->set_activates_default(true);
  field->set_text(std::to_string(port));
  if (field_out) *field_out = field;
  field->signal_changed().connect([this, field, &port] {
    if (showing_port_) return;
    session::NetworkSettingsModel::commit_port_text(port, field->get_text());
    render();
  });
  box->append(*field);
  for (const int direction : {-1, +1}) {
    auto *step = Gtk::make_managed<Gtk::Button>(direction < 0 ? "\u2212" : "+");
    step->signal_clicked().connect([this, field, &port, direction] {
      session::NetworkSettingsModel::step_port(port, direction);
      show_port(*field, port);
      render();
    });
    box->append(*step);
  }
  return network_panel_row(label, *box);
}

void NetworkSettingsPanel::show_port(Gtk::Entry &field, std::int64_t port) {
  showing_port_ = true;
  field.set_text(std::to_string(port));
  showing_port_ = false;
}

void NetworkSettingsPanel::render() {
  const auto &m = *model_;
  description_.set_text(m.transport_description());
  if (udp_row_) udp_row_->set_visible(m.shows_udp_port());
  host_rows_.set_visible(m.shows_proxy_host());
  credential_rows_.set_visible(m.shows_credentials());
  // A shown port field whose text is no port (empty, "0", "80a", 70000)
  // refuses Apply and says so: the text left the value as it was, and
  // Apply once stored that without a word.
  std::string wrong;
  const std::pair<const char *, Gtk::Entry *> fields[] = {
      {"TCP Port", web_port_field_},
      {"UDP Port", m.shows_udp_port() ? udp_port_field_ : nullptr},
      {"Port", m.shows_proxy_host() ? proxy_port_field_ : nullptr}};
  for (const auto &[label, field] : fields) {
    if (!field || session::NetworkSettingsModel::port_text_valid(field->get_text())) continue;
    wrong = fmt::format("{} \"{}\"", tr(label), std::string(field->get_text()));
    break;
  }
  const std::string host_problem = m.proxy_host_problem();
  const bool applies = wrong.empty() && m.can_apply();
  if (!applies && wrong.empty() && host_problem.empty()) wrong = tr("A port");
  port_hint_.set_visible(!applies);
  if (!applies)
    port_hint_.set_text(wrong.empty() ? host_problem : wrong + tr(" is no port: enter a whole number from 1 to 65535."));
  if (wrong.empty()) wrong = host_problem;
  if (wrong != hinted_) {
    hinted_ = wrong;
    if (!wrong.empty()) ZUL_LOG_INFO(kSettingsPanelLog, "Connection Settings: {}", port_hint_.get_text().raw());
  }
  apply_.set_sensitive(applies);
}

}  // namespace zul::viewer
