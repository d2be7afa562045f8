/*
 * Sorts the flow's states by screen and server, and turns a connection's outcome into label, icon,
 * colour and whether diagnosing is offered. The outcome methods read `kind` and `code` together,
 * since a code has meaning only within its kind.
 */
#include "ui/model/flow_states.hpp"

#include "platform/i18n.hpp"

namespace zul::viewer::ui {

int flow_state_id(const FlowState &state) {
  // The cases are positions in the FlowState variant; reordering its alternatives changes the
  // results without a compile error.
  switch (state.index()) {
    case 0: return 1;   // authentication prompt
    case 1: return 2;   // certificate prompt
    case 2: return 3;   // session prompt
    case 3: case 4: case 5: return 4;  // the loading states
    case 6: return 5;   // connected
    default: return 0;  // start
  }
}

std::optional<std::string> flow_connected_host(const FlowState &state) {
  if (const auto *connected = std::get_if<ConnectedState>(&state)) return connected->host;
  return std::nullopt;
}

std::optional<std::string> flow_host(const FlowState &state) {
  // The members each state has decide at compile time what is tried. A non-empty name wins over
  // the host, so "srv:5901" is returned before "srv"; StartState has neither and gives nothing.
  return std::visit(
      [](const auto &s) -> std::optional<std::string> {
        if constexpr (requires { s.name; }) {
          if (!s.name.empty()) return s.name;
        }
        if constexpr (requires { s.host; }) {
          if (!s.host.empty()) return s.host;
        }
        return std::nullopt;
      },
      state);
}

// Code 1 here and 3 in cancelled() are what is_normal_disconnection() and is_cancelled() test, so
// each pair must change together.
SessionResult SessionResult::normal_disconnection() {
  return {Kind::Disconnected, 1, tr("Normal Disconnection"), {}};
}

SessionResult SessionResult::cancelled() { return {Kind::ConnectionError, 3, tr("Operation Cancelled"), {}}; }

std::string SessionResult::label() const {
  if (is_normal_disconnection()) return detail;
  // InvalidData has no title of its own and falls to "Connection Error". The comparison below uses
  // the translated title because `detail` is already localised.
  const char *title = kind == Kind::Disconnected            ? "Disconnected"
                      : kind == Kind::AuthenticationError ? "Authentication Error"
                                                          : "Connection Error";
  // Never the title twice ("Connection Error: Connection Error").
  return detail == tr(title) ? detail : tr(title) + ": " + detail;
}

std::string SessionResult::icon() const {
  if (is_normal_disconnection()) return "checkmark.circle.fill";
  if (kind == Kind::Disconnected) return "exclamationmark.triangle.fill";
  return "xmark.diamond.fill";
}

Tint SessionResult::color() const {
  // Must come before the kind test, as a normal end is also Kind::Disconnected and would turn
  // orange.
  if (is_normal_disconnection()) return Tint::Green;
  if (kind == Kind::Disconnected) return Tint::Orange;
  return Tint::Red;
}

bool SessionResult::is_diagnosable() const {
  if (kind == Kind::InvalidData) return false;
  // The same number differs by kind: 3 rules out diagnosis for a ConnectionError but not for a
  // Disconnected result.
  if (kind == Kind::ConnectionError && code == 3) return false;
  if (kind == Kind::Disconnected && (code == 1 || code == 9)) return false;
  return true;
}

}  // namespace zul::viewer::ui
