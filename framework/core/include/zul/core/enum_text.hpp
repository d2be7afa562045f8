// The text forms of an enumeration, written once beside it: one table maps
// each value to its text, and every text form (log lines, protocol names,
// status texts, parsing a setting) reads that table. C enumerations that
// glib-mkenums registers keep their texts in the header as nicks instead
// (the `/*< nick=... >*/` annotations), read with enum_nick().
//
//   constexpr auto kStateTexts = zul::enum_texts<State>({
//       {State::Idle, "idle"},
//       {State::Running, "running"},
//   });
//   kStateTexts.text(state)          // "idle", or "unknown" for other values
//   kStateTexts.find(state)          // "idle", or std::nullopt for other values
//   kStateTexts.parse("running")     // State::Running, or std::nullopt
//
// The table is checked when it is compiled: two entries with one value or
// one text do not build.
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zul {

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

template <class E, std::size_t N>
class EnumTexts {
 public:
  // consteval: a duplicate value or text is a compile error, not a table
  // that silently answers with its first match.
  consteval EnumTexts(const EnumText<E> (&entries)[N]) {
    for (std::size_t i = 0; i < N; i++) {
      for (std::size_t j = 0; j < i; j++) {
        if (entries[j].value == entries[i].value) throw "two texts for one value";
        if (entries[j].text == entries[i].text) throw "one text for two values";
      }
      entries_[i] = entries[i];
    }
  }

  // The value's text, or `unknown` for a value outside the table (a number
  // read from a peer, a cast).
  constexpr std::string_view text(E value, std::string_view unknown = "unknown") const {
    for (const auto &entry : entries_) {
      if (entry.value == value) return entry.text;
    }
    return unknown;
  }

  // The same as a NUL-terminated string, for printf-style formats and C
  // callers: every text of the table is a string literal.
  constexpr const char *c_str(E value, const char *unknown = "unknown") const {
    for (const auto &entry : entries_) {
      if (entry.value == value) return entry.text.data();
    }
    return unknown;
  }

  // The value's text, or nothing for a value outside the table.
  constexpr std::optional<std::string_view> find(E value) const {
    for (const auto &entry : entries_) {
      if (entry.value == value) return entry.text;
    }
    return std::nullopt;
  }

  constexpr std::optional<E> parse(std::string_view text) const {
    for (const auto &entry : entries_) {
      if (entry.text == text) return entry.value;
    }
    return std::nullopt;
  }

  constexpr bool contains(E value) const {
    for (const auto &entry : entries_) {
      if (entry.value == value) return true;
    }
    return false;
  }

  // Whether every value from `first` to `last` has a text: for a contiguous
  // enumeration, `static_assert(kTexts.covers(E::First, E::Last))` beside the
  // table keeps the check a switch's -Wswitch gave when a value is added.
  // Integer keys too (codes numbered from first to last).
  constexpr bool covers(E first, E last) const {
    using U = typename std::conditional_t<std::is_enum_v<E>, std::underlying_type<E>, std::type_identity<E>>::type;
    for (U v = static_cast<U>(first);; v++) {
      if (!contains(static_cast<E>(v))) return false;
      if (v == static_cast<U>(last)) return true;
    }
  }

  constexpr std::size_t size() const { return N; }
  constexpr const EnumText<E> *begin() const { return entries_; }
  constexpr const EnumText<E> *end() const { return entries_ + N; }

 private:
  EnumText<E> entries_[N]{};
};

template <class E, std::size_t N>
consteval EnumTexts<E, N> enum_texts(const EnumText<E> (&entries)[N]) {
  return EnumTexts<E, N>(entries);
}

// The entry of a value of a registered GLib enumeration (its name and nick
// are static strings), or null when the type has no such value.
const GEnumValue *enum_value(GType enum_type, int value);

// The nick of a value of a registered GLib enumeration, or `unknown` when
// the type has no such value.
const char *enum_nick(GType enum_type, int value, const char *unknown = "unknown");

}  // namespace zul
