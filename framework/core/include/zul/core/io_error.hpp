// I/O errors as values (public: other areas report local file failures
// with them): an operating-system error (errno) or a custom kind
// with a message, and their conversion to GErrors of the GIO I/O domain.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace zul {

struct IoError {
  enum class Kind {
    NotFound, PermissionDenied, AlreadyExists, InvalidInput, InvalidData,
    TimedOut, Unsupported, UnexpectedEof, Other,
  };

  Kind kind = Kind::Other;
  int os_error = 0;  // errno, or 0 for a custom error
  std::string message;  // custom errors only

  static IoError from_errno(int errnum);
  static IoError last_os_error();  // from the current errno
  static IoError custom(Kind kind, std::string message);

  // "<description> (os error <n>)" for operating-system errors, else the message.
  std::string to_string() const;
};

// GError in the GIO I/O domain whose code follows the error's kind; the
// message is "<context>: <error>" or the error's text for an empty context.
GError *io_error_to_glib_with_context(const IoError &error, std::string_view context);

}  // namespace zul
