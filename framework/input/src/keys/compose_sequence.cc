/*
 * Turns key presses into composed text using xkbcommon's compose tables. ComposeSequence feeds
 * keysyms to the compose state from the Compose key on, and ComposeKeys records by keycode what
 * became of each held key, so that repeats and releases match the first press.
 */
#include "keys/compose_sequence.hpp"

#include <cstdlib>

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

namespace zul::input::keys {

// A variable set to an empty string counts as unset: with LC_ALL empty and LANG "pt_BR.UTF-8", the
// latter wins.
std::string compose_user_locale() {
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

xkb_compose_table *compose_table_of_locale(xkb_context *context, const std::string &locale) {
  if (context == nullptr) return nullptr;
  xkb_compose_table *table = xkb_compose_table_new_from_locale(context, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  // xkbcommon reads only UTF-8 tables: a locale of another encoding
  // ("pt_BR", "pt_BR.ISO-8859-1") takes its language's UTF-8 table.
  const std::string utf8 = locale.substr(0, locale.find_first_of(".@")) + ".UTF-8";
  // Cuts the encoding and modifier, so "de_DE@euro" tries "de_DE.UTF-8". Skipped when there is no
  // language part or the name would be the one that just failed.
  if (table == nullptr && utf8 != ".UTF-8" && utf8 != locale)
    table = xkb_compose_table_new_from_locale(context, utf8.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (table == nullptr)
    table = xkb_compose_table_new_from_locale(context, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  return table;
}

ComposeSequence::ComposeSequence() : ComposeSequence(compose_user_locale()) {}

// If any step fails, state_ stays null, and press() then passes every key.
ComposeSequence::ComposeSequence(const std::string &locale) : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
  if (context_ == nullptr) return;
  table_ = compose_table_of_locale(context_, locale);
  if (table_ != nullptr) state_ = xkb_compose_state_new(table_, XKB_COMPOSE_STATE_NO_FLAGS);
}

// The unref calls accept null, so a partly built object is released the same way.
ComposeSequence::~ComposeSequence() {
  xkb_compose_state_unref(state_);
  xkb_compose_table_unref(table_);
  xkb_context_unref(context_);
}

void ComposeSequence::reset() {
  if (state_ != nullptr) xkb_compose_state_reset(state_);
  active_ = false;
}

ComposeSequence::Outcome ComposeSequence::press(std::uint32_t keysym) {
  if (state_ == nullptr) return {};
  if (!active_) {
    if (keysym != XKB_KEY_Multi_key) return {};
    xkb_compose_state_reset(state_);
  }
  // xkbcommon ignores modifier keysyms and leaves its state as it was, so Shift passes through
  // while the sequence stays active.
  if (xkb_compose_state_feed(state_, keysym) == XKB_COMPOSE_FEED_IGNORED) return {};
  switch (xkb_compose_state_get_status(state_)) {
    case XKB_COMPOSE_COMPOSING: active_ = true; return {Step::Held, {}};
    case XKB_COMPOSE_COMPOSED: {
      char buffer[64];
      // Must be read before reset() clears the result. The return value is the full length without
      // the terminator, so n >= 64 means the text was cut short.
      const int n = xkb_compose_state_get_utf8(state_, buffer, sizeof buffer);
      reset();
      // A sequence that gives only a keysym with no character (none in the
      // usual tables) types nothing here either.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {Step::Cancelled, {}};
      return {Step::Composed, std::string(buffer, static_cast<std::size_t>(n))};
    }
    case XKB_COMPOSE_CANCELLED:
    case XKB_COMPOSE_NOTHING:
    default: {
      // Saved first because reset() clears active_.
      const bool was_active = active_;
      reset();
      // The Compose key alone in a table that has no sequence for it passes.
      return was_active ? Outcome{Step::Cancelled, {}} : Outcome{};
    }
  }
}

ComposeKeys::Outcome ComposeKeys::press(std::uint32_t keycode, std::uint32_t keysym) {
  // Presses of a key still held are its repeats.
  if (taken_.count(keycode) != 0) return {true, std::nullopt};
  // A repeat gets the stored text again and is not fed to the sequence, which has already ended.
  if (auto held = composed_.find(keycode); held != composed_.end()) return {false, held->second};
  auto outcome = sequence_.press(keysym);
  switch (outcome.step) {
    case ComposeSequence::Step::Held:
    // For Compose, ', e the first two keycodes land in taken_ and e in composed_ with "é".
    case ComposeSequence::Step::Cancelled: taken_.insert(keycode); return {true, std::nullopt};
    // The map's copy is made before the text is moved into the result.
    case ComposeSequence::Step::Composed: composed_[keycode] = outcome.text; return {false, std::move(outcome.text)};
    case ComposeSequence::Step::Pass:
    default: return {};
  }
}

// Releases never reach the sequence, so letting go of Compose does not end it. A key in neither
// record gives the default outcome, an ordinary release.
ComposeKeys::Outcome ComposeKeys::release(std::uint32_t keycode) {
  Outcome out;
  if (auto held = composed_.find(keycode); held != composed_.end()) {
    out.composed = std::move(held->second);
    composed_.erase(held);
  }
  out.drop = taken_.erase(keycode) != 0;
  return out;
}

// A key still held across this call is unknown afterwards, so its release is treated as ordinary.
void ComposeKeys::forget() {
  sequence_.reset();
  taken_.clear();
  composed_.clear();
}

ComposeKeys &compose_keys() {
  // Built on the first call, which is when the locale variables are read; later changes to them
  // have no effect.
  static ComposeKeys keys;
  return keys;
}

}  // namespace zul::input::keys
