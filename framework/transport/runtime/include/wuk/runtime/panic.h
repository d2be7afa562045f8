// Panics: failures that unwind the task in which they happen.
//
// A broken precondition of our own code (consuming more bytes than are held,
// polling a finished future) throws `wuk::Panic` with a fixed text. Inside a
// runtime task the exception is caught at the task boundary and reported to
// whoever waits for the task; it never ends the process.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace wuk {

class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void panic(const std::string &message) { throw Panic(message); }

// The message of a caught panic payload: the text of a standard exception (a
// Panic or any other std::exception), or "<N/A>" for anything else.
inline std::string panic_message(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception &ex) {
    return ex.what();
  } catch (const std::string &s) {
    return s;
  } catch (const char *s) {
    return s ? s : "<N/A>";
  } catch (...) {
  }
  return "<N/A>";
}

}  // namespace wuk
