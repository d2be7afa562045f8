// The failure value of the network layer's socket, connector and probe
// operations: a kind from the usual set of I/O error kinds and a text. An
// error that came from a system call keeps its errno.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace wuk::net {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  // The rest of the usual set, so that every errno finds its kind.
  HostUnreachable,
  NetworkUnreachable,
  NetworkDown,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Uncategorized,
};

// The kind's name ("TimedOut", "ConnectionRefused", ...).
const char *kind_name(IoErrorKind kind) noexcept;
IoErrorKind kind_of_errno(int e) noexcept;

class IoError {
 public:
  // An error with its own text.
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // A system error: its kind from errno, text "Connection refused (os error 111)".
  static IoError from_os(int errno_value);
  static IoError from_code(const std::error_code &code);
  static IoError last_os_error();

  IoErrorKind kind() const noexcept { return kind_; }
  // The errno of a system error.
  std::optional<int> raw_os_error() const noexcept { return os_; }
  std::error_code code() const;
  const std::string &text() const noexcept { return message_; }
  std::string display() const { return message_; }
  // "Os { code: 111, kind: ConnectionRefused, message: ... }" or
  // "Custom { kind: TimedOut, error: ... }".
  std::string debug() const;

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_;
};

}  // namespace wuk::net

namespace wuk::transport {

// The usual text of an I/O error: "Connection reset by peer (os error 104)".
std::string io_error_text(const std::error_code &error);

}  // namespace wuk::transport
