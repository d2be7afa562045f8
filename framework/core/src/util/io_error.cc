#include "util/io_error.h"

#include <cerrno>
#include <cstring>

namespace zul {

namespace {

IoError::Kind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoError::Kind::NotFound;
    case EPERM:
    case EACCES: return IoError::Kind::PermissionDenied;
    case EEXIST: return IoError::Kind::AlreadyExists;
    case EINVAL: return IoError::Kind::InvalidInput;
    case ETIMEDOUT: return IoError::Kind::TimedOut;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return IoError::Kind::Unsupported;
    default: return IoError::Kind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int errnum) {
  IoError error;
  error.kind = kind_of_errno(errnum);
  error.os_error = errnum;
  return error;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(Kind kind, std::string message) {
  IoError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

std::string IoError::to_string() const {
  if (os_error == 0) return message;
  char buf[256];
  const char *text = strerror_r(os_error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

GError *io_error_to_glib_with_context(const IoError &error, std::string_view context) {
  GIOErrorEnum code;
  switch (error.kind) {
    case IoError::Kind::NotFound: code = G_IO_ERROR_NOT_FOUND; break;
    case IoError::Kind::PermissionDenied: code = G_IO_ERROR_PERMISSION_DENIED; break;
    case IoError::Kind::AlreadyExists: code = G_IO_ERROR_EXISTS; break;
    case IoError::Kind::InvalidInput:
    case IoError::Kind::InvalidData: code = G_IO_ERROR_INVALID_ARGUMENT; break;
    case IoError::Kind::TimedOut: code = G_IO_ERROR_TIMED_OUT; break;
    case IoError::Kind::Unsupported: code = G_IO_ERROR_NOT_SUPPORTED; break;
    default: code = G_IO_ERROR_FAILED; break;
  }
  std::string message = error.to_string();
  if (!context.empty()) message = std::string(context) + ": " + message;
  return g_error_new_literal(G_IO_ERROR, code, message.c_str());
}

}  // namespace zul
