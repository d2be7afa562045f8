#include "ui/model/prompts.hpp"

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"

namespace zul::viewer::ui {

AuthenticationPromptModel::AuthenticationPromptModel(const AuthenticationPromptState &state)
    : credentials_(state.credentials),
      host_text_(punycode_host(state.host)),
      failed_(state.failed),
      answer_(state.completion) {}

std::string AuthenticationPromptModel::title() { return tr("Enter your credentials"); }
std::string AuthenticationPromptModel::subtitle() { return tr("You are signing in to:"); }

std::optional<std::string> AuthenticationPromptModel::failure_text() const {
  if (!failed_) return std::nullopt;
  return tr("Incorrect username or password.");
}

void AuthenticationPromptModel::set_username(std::string value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t end = value.size();
  while (end > 0 && blank(value[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && blank(value[begin])) ++begin;
  credentials_->set_username(value.substr(begin, end - begin));
}

void AuthenticationPromptModel::set_password(std::string value) {
  std::size_t end = value.size();
  while (end > 0 && (value[end - 1] == '\r' || value[end - 1] == '\n')) --end;
  if (end != value.size()) {
    // The cut-off tail's bytes go too: the text is a copy of the secret.
    std::string kept = value.substr(0, end);
    volatile char *bytes = value.data();
    for (std::size_t i = 0; i < value.size(); ++i) bytes[i] = 0;
    credentials_->set_password(std::move(kept));
    return;
  }
  credentials_->set_password(std::move(value));
}

bool AuthenticationPromptModel::log_in() {
  if (!credentials_->is_valid()) return false;
  return answer_(true);
}

namespace {
// 64 hex digits on two lines of 32: the value stays one copyable text.
std::string fingerprint_lines(const std::string &hex) {
  if (hex.size() != 64) return hex;
  return hex.substr(0, 32) + "\n" + hex.substr(32);
}
}  // namespace

CertificatePromptModel::CertificatePromptModel(const CertificatePromptState &state, std::time_t now)
    : certificate_(state.certificate),
      flags_(state.flags),
      previous_(state.previous),
      expired_trust_(state.expired_trust),
      host_text_(punycode_host(state.host)),
      now_(now),
      answer_(state.completion) {}

std::string CertificatePromptModel::title() { return tr("Unrecognized Certificate"); }

std::string CertificatePromptModel::shown_title() const {
  if (changed()) return tr("Certificate Changed");
  if (expired_trust_) return tr("Trusted Certificate Expired");
  return title();
}

namespace {
// "on 2026-12-01" of a trust date, "before" when it is unknown.
std::string prompts_trusted_on(const PreviousTrust &trust) {
  std::string date = trust.date;
  if (auto t = date.find('T'); t != std::string::npos) date = date.substr(0, t);
  return date.empty() ? tr("before") : tr("on") + " " + date;
}
}  // namespace

std::optional<std::string> CertificatePromptModel::expired_since_trusted_warning() const {
  if (!expired_trust_) return std::nullopt;
  return tr("You trusted this certificate") + " " + prompts_trusted_on(*expired_trust_) + ", " +
         tr("while it was valid; it has expired since. Ask the server's administrator to renew it. "
            "Trusting it now holds for this session only.");
}

std::optional<std::string> CertificatePromptModel::change_warning() const {
  if (!previous_) return std::nullopt;
  const std::string since = prompts_trusted_on(*previous_);
  return tr("This server showed another certificate when you trusted it") + " " + since + ". " +
         tr("Trust the new one only if the server's administrator confirms that its certificate changed; "
            "otherwise someone may be intercepting the connection.");
}

std::string CertificatePromptModel::confirmation_label() {
  return tr("I have checked the new SHA-256 fingerprint with the server's administrator");
}

std::string CertificatePromptModel::keyboard_hint() const {
  if (changed())
    return tr("By keyboard: once you have checked the fingerprint, Alt+H ticks the box above and Alt+T trusts the "
              "certificate; Tab moves to a button and Return presses it; Escape cancels.");
  return tr("By keyboard: Alt+T trusts the certificate; Tab moves to a button and Return presses it; Escape "
            "cancels.");
}

std::optional<std::string> CertificatePromptModel::warning() const {
  if (flags_.expired) return tr("This certificate has expired.");
  if (flags_.not_activated) return tr("This certificate is not yet valid.");
  if (flags_.insecure) return tr("This certificate uses insecure algorithms.");
  if (flags_.revoked) return tr("This certificate has been revoked.");
  if (flags_.bad_identity) return tr("This certificate is not valid for this server name.");
  return std::nullopt;
}

std::vector<CertificatePromptModel::Row> CertificatePromptModel::rows() const {
  std::vector<Row> rows;
  if (certificate_.subject) rows.push_back({tr("Subject"), *certificate_.subject});
  if (certificate_.issuer) rows.push_back({tr("Issuer"), *certificate_.issuer});
  if (auto validity = certificate_.validity_text())
    rows.push_back({tr("Valid"), *validity, false, certificate_.is_expired(now_)});
  rows.push_back({tr("SHA-1"), certificate_.sha1_label(), true});
  // The form the server prints and the known hosts store keep.
  rows.push_back({tr("SHA-256"), fingerprint_lines(certificate_.sha256_fingerprint), true});
  if (previous_) rows.push_back({tr("Trusted"), fingerprint_lines(previous_->sha256_fingerprint), true});
  return rows;
}

SessionPromptModel::SessionPromptModel(const SessionPromptState &state)
    : host_text_(punycode_host(state.host)),
      list_(state.session_ids, [](const std::string &id) { return id; },
            state.session_ids.empty() ? std::string() : state.session_ids.front()),
      answer_(state.completion) {}

std::string SessionPromptModel::title() { return tr("Select a Session"); }

LoadingViewModel::LoadingViewModel(Step step, std::string host, std::function<void()> completion, MainLoop &loop)
    : step_(step), host_(std::move(host)), answer_(std::move(completion)), loop_(loop) {}

std::optional<LoadingViewModel::Step> LoadingViewModel::step_of(const FlowState &state) {
  if (std::holds_alternative<AuthenticatingState>(state)) return Step::Authenticating;
  if (std::holds_alternative<ConnectingState>(state)) return Step::Connecting;
  if (std::holds_alternative<ConfiguringState>(state)) return Step::Configuring;
  return std::nullopt;
}

void LoadingViewModel::set_step(Step step) {
  if (step_ == step) return;
  step_ = step;
  if (changed) changed();
}

std::string LoadingViewModel::title() const { return format_key("Connecting to %@\u2026", wrappable(host_)); }

std::string LoadingViewModel::status() const {
  if (warning_) return tr("Taking longer than expected. Check your network or server.");
  switch (step_) {
    case Step::Authenticating: return tr("Authenticating user\u2026");
    case Step::Configuring: return tr("Configuring desktop\u2026");
    case Step::Connecting: break;
  }
  return tr("Initializing connection\u2026");
}

void LoadingViewModel::appear() {
  warning_ = false;
  if (timer_) timer_->invalidate();
  timer_ = loop_.start_timer(kTimeout, [this] {
    warning_ = true;
    if (changed) changed();
  });
}

void LoadingViewModel::disappear() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

}  // namespace zul::viewer::ui
