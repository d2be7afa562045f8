// The daemon's log: syslog levels (0 emergency ... 7 debug), a tag naming
// where a line comes from (explicit, or the current serial queue's label),
// one line per message in /var/log/<label>.log (rotated at 20 MiB, ten old
// files), on standard output in debug and console modes, or in the journal
// when the file cannot be opened.
//
// Messages go through the tree's one front-end (zul/log.hpp): the daemon's
// calls below filter by the daemon's own level, then hand the record on with
// the syslog level in its module path; the daemon's sink, plugged in as the
// process logger, writes the line. Records of other layers (the runtime's)
// reach the same sink and are mapped to syslog levels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "zul/log.hpp"

namespace ivo::log {

enum : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

enum class Mode {
  File,     // the log file, journal when it cannot be opened
  Stdout,   // full lines on standard output (-d)
  Console,  // short lines without time on standard output (install mode)
};

struct Setup {
  Mode mode = Mode::File;
  std::string path;  // the log file (Mode::File)
  int level = 5;     // 0-6 as given, anything else 7
};

// Plugs the daemon's sink in; the first call wins (false afterwards).
bool setup(const Setup &s);
// The level of the "loglevel" setting: 0-6 as they are, anything else 7.
int levelFromSetting(int value);

// Sets the level and returns the previous one; above 7 is refused (logged,
// -1 returned, nothing changed).
int setLogLevel(int level);
int getLogLevel();

// The pieces of a line, for the sink and its tests.
std::string_view levelLabel(int level);  // "EMR" ... "WAR", empty from notice on
// Control bytes escaped (\t \r \n, \xNN for the rest and 0x7F), cut before
// the piece that would make the text longer than 4095 bytes.
std::string escapeText(std::string_view text);
// The formatted text is cut to 1023 bytes.
inline constexpr std::size_t kMaxFormatted = 1023;
// "[tag]" of an explicit tag, cut to 18 characters in all.
std::string bracketTag(std::string_view tag);
// The tag of a queue label: the daemon's prefix removed, "main-thread" as
// "main"; "[...]"; empty for an empty label.
std::string queueTag(std::string_view label);
std::string formatLine(bool console, std::int64_t seconds, long micros, std::string_view tag, int level,
                       std::string_view text);
// Rotation at start-up: a file of 20 MiB or more becomes ".0", ".0" ".1", ...,
// ".9" is deleted. True when it rotated.
inline constexpr std::int64_t kRotateSize = 20 * 1024 * 1024;
bool rotateIfFull(const std::string &path);

// The calling thread's queue label (set by the serial queues and the main
// thread); the tag of a message without explicit tag.
void setCurrentQueueLabel(std::string label);
const std::string &currentQueueLabel();

// Hands one formatted message on (after the level check).
void emit(int level, std::string_view tag, std::string text);

inline bool passes(int level) { return level <= getLogLevel(); }

template <typename... A>
void message(int level, fmt::format_string<A...> f, A &&...args) {
  if (!passes(level)) return;
  emit(level, {}, fmt::format(f, std::forward<A>(args)...));
}

template <typename... A>
void tagged(int level, std::string_view tag, fmt::format_string<A...> f, A &&...args) {
  if (!passes(level)) return;
  emit(level, tag, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace ivo::log
