// Error values, text conversions and the main queue of the client interface.
#include <zul/cocoa/objc.hpp>

#include <gio/gio.h>

#include <mutex>

#include <wuk/runtime/main_context.h>
#include <zul/core/fatal.hpp>
#include <zul/core/utf8.hpp>
#include <zul/zul-maker.h>

namespace zul::cocoa {

namespace {
// Builds the interface's error values, converts C texts to valid UTF-8 and posts jobs to the main
// queue. The queue is a process-wide pointer guarded by this mutex; dispatch_to_main reads it
// through main_queue_context for each job, so a replaced context affects only jobs posted
// afterwards.
std::mutex objc_main_queue_lock;
GMainContext *objc_main_queue = nullptr;
}  // namespace

const char *error_domain() noexcept { return ZUL_MAKER_ID ".zul.cocoa"; }

ObjcError ObjcError::from_code_and_message(std::int32_t code, std::string_view message) {
  ObjcError e;
  e.domain = error_domain();
  e.code = code;
  e.user_info.emplace(std::string(kLocalizedDescriptionKey), std::string(message));
  return e;
}

std::int32_t map_error_code(const GError *error) noexcept {
  // Null and foreign domains give 1, since 0 stands for a plain G_IO_ERROR_FAILED.
  if (error == nullptr || error->domain != G_IO_ERROR) return 1;
  switch (error->code) {
    case G_IO_ERROR_FAILED: return 0;
    case G_IO_ERROR_NOT_FOUND: return 6;
    case G_IO_ERROR_EXISTS: return 5;
    case G_IO_ERROR_INVALID_ARGUMENT: return 2;
    case G_IO_ERROR_NOT_SUPPORTED: return 4;
    case G_IO_ERROR_CLOSED: return 7;
    case G_IO_ERROR_CANCELLED: return 3;
    case G_IO_ERROR_TIMED_OUT: return 8;
    // Codes 3 to 47 without a case of their own give 1; those outside, such as 48, give 0.
    default: return error->code >= 3 && error->code <= 47 ? 1 : 0;
  }
}

// A null error still yields a complete value: code 1 with an empty message.
ObjcError ObjcError::from_glib_error(const GError *error) {
  return from_code_and_message(map_error_code(error), error != nullptr && error->message != nullptr ? error->message : "");
}

std::string ObjcError::localized_description() const {
  const UserInfoValue *v = find(kLocalizedDescriptionKey);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return {};
  return std::get<std::string>(*v);
}

// The pointer refers into user_info and is valid only while that entry exists.
const UserInfoValue *ObjcError::find(std::string_view key) const {
  auto it = user_info.find(key);
  return it == user_info.end() ? nullptr : &it->second;
}

std::optional<std::string> string_from_cstring(const char *text) {
  if (text == nullptr) return std::nullopt;
  return zul::utf8_lossy(text);
}

// The length bounds the read, so data needs no terminating zero. Null gives no value even with
// length 0.
std::optional<std::string> string_from_bytes(const char *data, std::size_t len) {
  if (data == nullptr) return std::nullopt;
  return zul::utf8_lossy(std::string_view(data, len));
}

// Returns the context without adding a reference.
GMainContext *main_queue_context() noexcept {
  std::lock_guard lock(objc_main_queue_lock);
  return objc_main_queue != nullptr ? objc_main_queue : g_main_context_default();
}

void set_main_queue_context(GMainContext *context) noexcept {
  std::lock_guard lock(objc_main_queue_lock);
  // The new reference is taken before the old one is dropped, so installing the same context again
  // cannot free it in between.
  if (context != nullptr) g_main_context_ref(context);
  if (objc_main_queue != nullptr) g_main_context_unref(objc_main_queue);
  objc_main_queue = context;
}

void dispatch_to_main(std::function<void()> job) { wuk::rt::invoke_on(main_queue_context(), std::move(job)); }

void require_block(bool present) {
  if (!present) zul::fatal("null block");
}

}  // namespace zul::cocoa
