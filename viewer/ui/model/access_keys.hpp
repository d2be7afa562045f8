// The connection screens' access keys (Alt+letter), one table: each
// control's screen, label and letter. The widgets take both from here, so
// that a letter given to one control cannot silently take another's on the
// same screen (GTK then cycles between the two and activates neither).
// The menus have none: in a session Alt with a letter is the remote's, and
// F10 opens them.
#pragma once

#include <string>
#include <vector>

namespace zul::viewer::ui {

enum class AccessScreen { Start, SignIn, Certificate, SessionChoice };

enum class AccessControl {
  StartConnect,
  StartConnectAgain,
  StartDiagnose,
  SignInShowPassword,
  SignInLogIn,
  SignInCancel,
  CertificateTrust,
  CertificateConfirm,
  CertificateCancel,
  SessionConnect,
  SessionCancel,
};

struct AccessKey {
  AccessScreen screen;
  AccessControl control;
  // The control's label, translated when asked for (the language may be set
  // after the table is made).
  std::string (*label)();
  // The letter marked in the label: its first occurrence, case as written.
  char letter;
};

// Every control with an access key, screen by screen.
const std::vector<AccessKey> &access_keys();
// One control's row; every AccessControl has one.
const AccessKey &access_key(AccessControl control);

}  // namespace zul::viewer::ui
