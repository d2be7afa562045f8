// Panics: failures that unwind the task in which they happen.
//
// A broken precondition of our own code (consuming more bytes than are held,
// polling a finished future) throws `wuk::Panic` with a fixed text. Inside a
// runtime task the exception is caught at the task boundary and reported to
// whoever waits for the task; it never ends the process.
#pragma once

#include <wuk/runtime/export.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace wuk {

// The destructor, `panic` and `panic_message` are defined in the runtime
// library: the class's vtable and type information, and the throw and catch
// code, are then compiled once instead of in every file that includes this.
class WUK_RT_API Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
  ~Panic() override;
};

[[noreturn]] WUK_RT_API void panic(const std::string &message);

// The message of a caught panic payload: the text of a standard exception (a
// Panic or any other std::exception), or "<N/A>" for anything else.
WUK_RT_API std::string panic_message(std::exception_ptr e);

}  // namespace wuk
