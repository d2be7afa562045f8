/*
 * Throws panics as exceptions and recovers the text of caught ones.
 */
#include "wuk/runtime/panic.h"

namespace wuk {

Panic::~Panic() = default;

void panic(const std::string &message) { throw Panic(message); }

std::string panic_message(std::exception_ptr e) {
  try {
    // A null pointer throws nothing and falls through to the placeholder below.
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
