/*
 * Keeps one static table that ties a control to its screen, a label function and a letter, and
 * finds a control's row by walking that table. It is built on the first call and lives until exit,
 * so the returned references stay valid.
 */
#include "ui/model/access_keys.hpp"

#include <stdexcept>

#include "platform/i18n.hpp"
#include "ui/model/prompts.hpp"
#include "ui/model/start_view.hpp"

namespace zul::viewer::ui {

const std::vector<AccessKey> &access_keys() {
  using S = AccessScreen;
  using C = AccessControl;
  // Letters need to differ only within a screen: on SessionChoice "Cancel" takes 'C', so "Connect"
  // is marked at 'o', though on Start it has 'C'.
  static const std::vector<AccessKey> keys = {
      {S::Start, C::StartConnect, [] { return tr("Connect"); }, 'C'},
      {S::Start, C::StartConnectAgain, [] { return StartViewModel::connect_again_label(); }, 'A'},
      {S::Start, C::StartDiagnose, [] { return StartViewModel::diagnose_label(); }, 'D'},
      {S::SignIn, C::SignInShowPassword, [] { return tr("Show password"); }, 'S'},
      {S::SignIn, C::SignInLogIn, [] { return tr("Log In"); }, 'L'},
      {S::SignIn, C::SignInCancel, [] { return tr("Cancel"); }, 'C'},
      {S::Certificate, C::CertificateTrust, [] { return tr("Trust Certificate"); }, 'T'},
      {S::Certificate, C::CertificateConfirm, [] { return CertificatePromptModel::confirmation_label(); }, 'h'},
      {S::Certificate, C::CertificateCancel, [] { return tr("Cancel"); }, 'C'},
      {S::SessionChoice, C::SessionConnect, [] { return tr("Connect"); }, 'o'},
      {S::SessionChoice, C::SessionCancel, [] { return tr("Cancel"); }, 'C'},
  };
  return keys;
}

const AccessKey &access_key(AccessControl control) {
  for (const AccessKey &key : access_keys())
    if (key.control == control) return key;
  // Reached only when an enum value was added without its row above.
  throw std::logic_error("a control without an access key row");
}

}  // namespace zul::viewer::ui
