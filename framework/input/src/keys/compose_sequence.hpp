// The Compose key's sequences, as local programs read them: Compose and the
// keys after it (Compose, ', e) type one character ("é") from the locale's
// compose table (the user's ~/.XCompose or XCOMPOSEFILE where set). The
// remote desktop gets that character, never the Compose key nor the keys
// of the sequence, which mean nothing there (a bare Right Alt tap opens a
// Windows server's menu bar).
//
// Only a sequence the Compose key starts is followed: a dead key alone goes
// on to the keyboard translation, which composes it with the next key
// itself. Modifier keys inside a sequence are not part of it (Shift for a
// capital letter) and pass as they are.
//
// Keysyms are XKB's (equal to GDK's key values on X11 and Wayland). Main
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

struct xkb_context;
struct xkb_compose_table;
struct xkb_compose_state;

namespace zul::input::keys {

// The locale whose compose table the user's programs read: LC_ALL, LC_CTYPE
// or LANG, the first one set ("C" when none is). Dead keys and the Compose
// key both follow it: Brazilian Portuguese has dead acute and c type "ç"
// where the common table types "ć".
std::string compose_user_locale();
// The compose table of `locale` (with the user's ~/.XCompose or XCOMPOSEFILE
// where set); a locale of another encoding than UTF-8 ("pt_BR") takes its
// language's UTF-8 table, one with no table of its own (one not installed, a
// typing error) the common table. Null only when xkbcommon has none at all.
xkb_compose_table *compose_table_of_locale(xkb_context *context, const std::string &locale);

class ComposeSequence {
 public:
  // What a key press is to the sequence.
  enum class Step {
    Pass,       // no sequence: the key is an ordinary key
    Held,       // the key starts or continues a sequence: send nothing
    Composed,   // the key completes a sequence: it types `text` instead
    Cancelled,  // the key ends a sequence that gives nothing (Escape, a
                // pair the table lacks): send nothing
  };
  struct Outcome {
    Step step = Step::Pass;
    std::string text;  // with Composed, UTF-8
  };

  // The table of the user's locale (LC_ALL, LC_CTYPE, LANG; "C" when none
  // is set); with no table every key passes.
  ComposeSequence();
  // The table of `locale` (tests name one, never the machine's).
  explicit ComposeSequence(const std::string &locale);
  ~ComposeSequence();
  ComposeSequence(const ComposeSequence &) = delete;
  ComposeSequence &operator=(const ComposeSequence &) = delete;

  Outcome press(std::uint32_t keysym);
  // Forgets a sequence under way (the keyboard went elsewhere).
  void reset();
  bool active() const noexcept { return active_; }
  bool has_table() const noexcept { return state_ != nullptr; }

 private:
  xkb_context *context_ = nullptr;
  xkb_compose_table *table_ = nullptr;
  xkb_compose_state *state_ = nullptr;
  bool active_ = false;
};

// The Compose key's sequences over a keyboard's key events, as every window
// of the viewer hands them on (the session's views, the seamless windows):
// the keys a sequence takes send nothing, their repeats and releases
// neither; the key that completes it types the composed character, its
// repeats too (a repeated plain character would leave the composed one
// down on the server), and its release lets that character go.
class ComposeKeys {
 public:
  struct Outcome {
    bool drop = false;                    // the sequence took the key: send nothing
    std::optional<std::string> composed;  // the key types this instead of its own character
  };
  // A press and a release of the key with this hardware code (the X
  // keycode); a press gives its keysym.
  Outcome press(std::uint32_t keycode, std::uint32_t keysym);
  Outcome release(std::uint32_t keycode);
  // A sequence begun in one window does not end in another; keys held when
  // the keyboard left are forgotten (their releases may not come).
  void forget();

 private:
  ComposeSequence sequence_;
  std::set<std::uint32_t> taken_;                  // keys whose press the sequence took
  std::map<std::uint32_t, std::string> composed_;  // keys held that completed a sequence
};

// The one keyboard's sequences (main thread only): a sequence typed in any
// window of the viewer.
ComposeKeys &compose_keys();

}  // namespace zul::input::keys
