#include "flow/zulauth/zulauth_binding.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "wuk/runtime/sync.h"
#include "zul/log.hpp"

namespace zul::viewer::zulauth {

namespace {

constexpr const char *kBindingLogTarget = "ZUL:viewer";

enum class Readiness { Ready, ContractMismatch, ChecksumMismatch };

struct ApiState {
  Api api;
  std::once_flag checked;
  Readiness readiness = Readiness::Ready;
};

std::mutex g_binding_api_mutex;
std::shared_ptr<ApiState> g_binding_api;
bool g_binding_load_tried = false;

[[noreturn]] void binding_fatal(const std::string &message) {
  ZUL_LOG_ERROR(kBindingLogTarget, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void binding_check_readiness(ApiState &state) {
  const Api &a = state.api;
  if (a.contract_version() != ZULAUTH_CONTRACT_VERSION) {
    state.readiness = Readiness::ContractMismatch;
    return;
  }
  const std::pair<uint16_t (*)(), uint16_t> checksums[] = {
      {a.checksum_func_init, ZULAUTH_CHECKSUM_FUNC_INIT},
      {a.checksum_authenticate, ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_AUTHENTICATE},
      {a.checksum_connect, ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_CONNECT},
      {a.checksum_https_status, ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_HTTPS_STATUS},
      {a.checksum_constructor, ZULAUTH_CHECKSUM_CONSTRUCTOR_AUTHENTICATOR_NEW},
  };
  for (const auto &[read, expected] : checksums) {
    if (read() != expected) {
      state.readiness = Readiness::ChecksumMismatch;
      return;
    }
  }
}

// The checked table, or null when no library could be loaded. A mismatch
// stops the viewer at every entry.
std::shared_ptr<ApiState> binding_ready_api() {
  std::shared_ptr<ApiState> state;
  {
    std::lock_guard lock(g_binding_api_mutex);
    if (!g_binding_api && !g_binding_load_tried) {
      g_binding_load_tried = true;
      if (auto loaded = load_shared_library()) {
        g_binding_api = std::make_shared<ApiState>();
        g_binding_api->api = *loaded;
      } else {
        ZUL_LOG_WARN(kBindingLogTarget, "The authentication library could not be loaded");
      }
    }
    state = g_binding_api;
  }
  if (!state) return nullptr;
  std::call_once(state->checked, [&] { binding_check_readiness(*state); });
  switch (state->readiness) {
    case Readiness::Ready: break;
    case Readiness::ContractMismatch:
      binding_fatal(
          "The authentication library's contract version does not match the viewer's: the two must be rebuilt "
          "together");
    case Readiness::ChecksumMismatch:
      binding_fatal(
          "The authentication library's interface checksum does not match the viewer's: the two must be rebuilt "
          "together");
  }
  return state;
}

FfiInternalError binding_unavailable() {
  return FfiInternalError{FfiInternalError::Kind::LibraryPanic, "The authentication library is not available"};
}

enum class ErrorType { None, Auth, Config };

std::span<const std::uint8_t> binding_bytes_of(const ZulauthFfiBuffer &buffer) {
  if (!buffer.data) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.len)};
}

// A function without an error type must report success.
void binding_expect_success(const ZulauthFfiCallStatus &status, const char *function) {
  if (status.code != 0)
    binding_fatal(std::string("The authentication library broke its contract: ") + function + " reported status " +
                  std::to_string(status.code));
}

void binding_free_buffer(const Api &api, ZulauthFfiBuffer buffer) {
  ZulauthFfiCallStatus status{};
  api.buffer_free(buffer, &status);
  binding_expect_success(status, "zulauth_buffer_free");
}

// Steps 3-7 of a call's status: none on success.
std::optional<BindingError> binding_check_status(const Api &api, ZulauthFfiCallStatus &status, ErrorType type,
                                                 const char *function) {
  switch (status.code) {
    case 0: return std::nullopt;
    case 1: {
      if (type == ErrorType::None) {
        binding_free_buffer(api, status.error_buffer);
        binding_fatal(std::string("The authentication library broke its contract: ") + function + " reported an error");
      }
      std::optional<BindingError> error;
      if (type == ErrorType::Auth) {
        auto read = decode_whole<AuthError>(binding_bytes_of(status.error_buffer), read_auth_error);
        if (auto *e = std::get_if<AuthError>(&read))
          error = *e;
        else
          error = std::get<FfiInternalError>(read);
      } else {
        auto read = decode_whole<ConfigError>(binding_bytes_of(status.error_buffer), read_config_error);
        if (auto *e = std::get_if<ConfigError>(&read))
          error = *e;
        else
          error = std::get<FfiInternalError>(read);
      }
      binding_free_buffer(api, status.error_buffer);
      return error;
    }
    case 2: {
      auto bytes = binding_bytes_of(status.error_buffer);
      ByteWriter w;
      w.string(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
      ByteReader r(w.bytes());
      std::string message = r.string();  // invalid UTF-8 replaced
      binding_free_buffer(api, status.error_buffer);
      if (type == ErrorType::None)
        binding_fatal(std::string("The authentication library broke its contract: ") + function + " panicked: " +
                      message);
      if (message.empty()) message = kEmptyPanicText;
      return FfiInternalError{FfiInternalError::Kind::LibraryPanic, message};
    }
    case 3: binding_fatal("Cancellation not supported yet");
    default:
      if (type == ErrorType::None)
        binding_fatal(std::string("The authentication library broke its contract: ") + function + " reported status " +
                      std::to_string(status.code));
      return FfiInternalError{FfiInternalError::Kind::UnexpectedCallStatusCode, std::to_string(status.code)};
  }
}

ZulauthFfiBuffer binding_lower(const Api &api, const std::vector<std::uint8_t> &bytes) {
  ZulauthFfiCallStatus status{};
  ZulauthFfiBuffer buffer =
      api.buffer_from_bytes(ZulauthFfiBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
  binding_expect_success(status, "zulauth_buffer_from_bytes");
  return buffer;
}

ZulauthFfiBuffer binding_lower_optional_string(const Api &api, const std::optional<std::string> &value) {
  ByteWriter w;
  w.optional_string(value);
  return binding_lower(api, w.bytes());
}

// Decodes one whole value from a returned buffer, then hands it back.
template <class T, class Read>
std::variant<T, FfiInternalError> binding_lift(const Api &api, ZulauthFfiBuffer buffer, Read read) {
  auto out = decode_whole<T>(binding_bytes_of(buffer), read);
  binding_free_buffer(api, buffer);
  return out;
}

// The continuation map: one per process.
struct ContinuationMap {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, wuk::rt::OneshotSender<std::int8_t>> pending;
  std::uint64_t current_handle = 1;
};

ContinuationMap &binding_continuations() {
  static ContinuationMap map;
  return map;
}

std::uint64_t binding_store_continuation(wuk::rt::OneshotSender<std::int8_t> sender) {
  auto &map = binding_continuations();
  std::lock_guard lock(map.mutex);
  std::uint64_t handle = map.current_handle;
  map.current_handle += 2;
  map.pending.emplace(handle, std::move(sender));
  return handle;
}

using PollFn = void (*)(uint64_t, ZulauthFutureContinuation, uint64_t);
using FreeFn = void (*)(uint64_t);

// Frees the library's future when the awaiting step ends, completed or not.
struct FutureGuard {
  FreeFn free_fn;
  std::uint64_t future;
  ~FutureGuard() { free_fn(future); }
};

// Polls until the library says the future is ready.
wuk::rt::Task<void> binding_until_ready(PollFn poll, std::uint64_t future) {
  for (;;) {
    auto [sender, receiver] = wuk::rt::oneshot<std::int8_t>();
    std::uint64_t handle = binding_store_continuation(std::move(sender));
    poll(future, &future_continuation_callback, handle);
    std::optional<std::int8_t> result = co_await std::move(receiver);
    if (!result || *result == 0) co_return;
  }
}

}  // namespace

void install_api(const Api &api) {
  auto state = std::make_shared<ApiState>();
  state->api = api;
  std::lock_guard lock(g_binding_api_mutex);
  g_binding_api = std::move(state);
  g_binding_load_tried = true;
}

std::optional<Api> load_shared_library(const char *name) {
  void *lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  Api api{};
  bool complete = true;
  auto bind = [&](auto &slot, const char *symbol) {
    void *fn = dlsym(lib, symbol);
    if (!fn) complete = false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(fn);
  };
  bind(api.contract_version, "zulauth_contract_version");
  bind(api.checksum_func_init, "zulauth_checksum_func_init");
  bind(api.checksum_authenticate, "zulauth_checksum_method_authenticator_authenticate");
  bind(api.checksum_connect, "zulauth_checksum_method_authenticator_connect");
  bind(api.checksum_https_status, "zulauth_checksum_method_authenticator_https_status");
  bind(api.checksum_constructor, "zulauth_checksum_constructor_authenticator_new");
  bind(api.func_init, "zulauth_fn_func_init");
  bind(api.constructor_new, "zulauth_fn_constructor_authenticator_new");
  bind(api.method_connect, "zulauth_fn_method_authenticator_connect");
  bind(api.method_authenticate, "zulauth_fn_method_authenticator_authenticate");
  bind(api.method_https_status, "zulauth_fn_method_authenticator_https_status");
  bind(api.clone_authenticator, "zulauth_fn_clone_authenticator");
  bind(api.free_authenticator, "zulauth_fn_free_authenticator");
  bind(api.buffer_from_bytes, "zulauth_buffer_from_bytes");
  bind(api.buffer_free, "zulauth_buffer_free");
  bind(api.poll_u64, "zulauth_future_poll_u64");
  bind(api.poll_void, "zulauth_future_poll_void");
  bind(api.poll_buffer, "zulauth_future_poll_buffer");
  bind(api.complete_u64, "zulauth_future_complete_u64");
  bind(api.complete_void, "zulauth_future_complete_void");
  bind(api.complete_buffer, "zulauth_future_complete_buffer");
  bind(api.free_u64, "zulauth_future_free_u64");
  bind(api.free_void, "zulauth_future_free_void");
  bind(api.free_buffer, "zulauth_future_free_buffer");
  if (!complete) {
    dlclose(lib);
    return std::nullopt;
  }
  return api;  // the library stays loaded for the process
}

void future_continuation_callback(std::uint64_t callback_data, std::int8_t poll_result) {
  std::optional<wuk::rt::OneshotSender<std::int8_t>> sender;
  {
    auto &map = binding_continuations();
    std::lock_guard lock(map.mutex);
    auto it = map.pending.find(callback_data);
    if (it != map.pending.end()) {
      sender.emplace(std::move(it->second));
      map.pending.erase(it);
    }
  }
  if (!sender) {
    std::printf("zulauth: %s (continuation %llu)\n",
                FfiInternalError{FfiInternalError::Kind::UnexpectedStaleHandle, {}}.display().c_str(),
                static_cast<unsigned long long>(callback_data));
    std::fflush(stdout);
    return;
  }
  (void)sender->send(poll_result);
}

std::uint64_t next_continuation_handle() {
  auto &map = binding_continuations();
  std::lock_guard lock(map.mutex);
  return map.current_handle;
}

wuk::Result<wuk::Ok, BindingError> init(const std::optional<std::string> &sasl_plugin_dir,
                                        const std::optional<std::string> &sasl_config_dir) {
  auto state = binding_ready_api();
  if (!state) return wuk::err(BindingError(binding_unavailable()));
  const Api &api = state->api;
  ZulauthFfiBuffer plugin = binding_lower_optional_string(api, sasl_plugin_dir);
  ZulauthFfiBuffer config = binding_lower_optional_string(api, sasl_config_dir);
  ZulauthFfiCallStatus status{};
  api.func_init(plugin, config, &status);
  if (auto error = binding_check_status(api, status, ErrorType::Auth, "zulauth_fn_func_init"))
    return wuk::err(std::move(*error));
  return wuk::ok;
}

Authenticator::~Authenticator() {
  if (handle_ == 0) return;
  auto state = binding_ready_api();
  if (!state) return;
  ZulauthFfiCallStatus status{};
  state->api.free_authenticator(handle_, &status);
  binding_expect_success(status, "zulauth_fn_free_authenticator");
}

std::uint64_t Authenticator::clone_handle() const {
  auto state = binding_ready_api();
  if (!state) return 0;
  ZulauthFfiCallStatus status{};
  std::uint64_t clone = state->api.clone_authenticator(handle_, &status);
  binding_expect_success(status, "zulauth_fn_clone_authenticator");
  return clone;
}

wuk::rt::Task<wuk::Result<std::shared_ptr<Authenticator>, BindingError>> Authenticator::create(
    AuthenticatorConfig config) {
  auto state = binding_ready_api();
  if (!state) co_return wuk::err(BindingError(ConfigError{ConfigError::Kind::RuntimeError,
                                                          "The authentication library is not available"}));
  const Api &api = state->api;
  ByteWriter w;
  write(w, config);
  std::uint64_t future = api.constructor_new(binding_lower(api, w.bytes()));
  FutureGuard guard{api.free_u64, future};
  auto awaited_future0 = binding_until_ready(api.poll_u64, future);
  co_await awaited_future0;
  ZulauthFfiCallStatus status{};
  std::uint64_t first = api.complete_u64(future, &status);
  if (auto error = binding_check_status(api, status, ErrorType::Config, "zulauth_future_complete_u64"))
    co_return wuk::err(std::move(*error));
  std::shared_ptr<Authenticator> made;
  {
    Authenticator temporary(first);
    made = std::make_shared<Authenticator>(temporary.clone_handle());
  }
  co_return made;
}

wuk::rt::Task<wuk::Result<wuk::Ok, BindingError>> Authenticator::connect() {
  auto state = binding_ready_api();
  if (!state) co_return wuk::err(BindingError(binding_unavailable()));
  const Api &api = state->api;
  std::uint64_t future = api.method_connect(clone_handle());
  FutureGuard guard{api.free_void, future};
  auto awaited_future1 = binding_until_ready(api.poll_void, future);
  co_await awaited_future1;
  ZulauthFfiCallStatus status{};
  api.complete_void(future, &status);
  if (auto error = binding_check_status(api, status, ErrorType::Auth, "zulauth_future_complete_void"))
    co_return wuk::err(std::move(*error));
  co_return wuk::ok;
}

wuk::rt::Task<wuk::Result<std::vector<SessionTarget>, BindingError>> Authenticator::authenticate(
    std::optional<std::string> username, std::optional<std::string> password) {
  auto state = binding_ready_api();
  if (!state) co_return wuk::err(BindingError(binding_unavailable()));
  const Api &api = state->api;
  ZulauthFfiBuffer user = binding_lower_optional_string(api, username);
  ZulauthFfiBuffer pass = binding_lower_optional_string(api, password);
  std::uint64_t future = api.method_authenticate(clone_handle(), user, pass);
  FutureGuard guard{api.free_buffer, future};
  auto awaited_future2 = binding_until_ready(api.poll_buffer, future);
  co_await awaited_future2;
  ZulauthFfiCallStatus status{};
  ZulauthFfiBuffer result = api.complete_buffer(future, &status);
  if (auto error = binding_check_status(api, status, ErrorType::Auth, "zulauth_future_complete_buffer"))
    co_return wuk::err(std::move(*error));
  auto targets = binding_lift<std::vector<SessionTarget>>(api, result, read_session_targets);
  if (auto *fault = std::get_if<FfiInternalError>(&targets)) co_return wuk::err(BindingError(*fault));
  co_return std::move(std::get<std::vector<SessionTarget>>(targets));
}

HttpStatus Authenticator::https_status() {
  auto state = binding_ready_api();
  if (!state) return {};
  const Api &api = state->api;
  ZulauthFfiCallStatus status{};
  ZulauthFfiBuffer buffer = api.method_https_status(clone_handle(), &status);
  binding_expect_success(status, "zulauth_fn_method_authenticator_https_status");
  auto read = binding_lift<HttpStatus>(api, buffer, read_http_status);
  if (auto *fault = std::get_if<FfiInternalError>(&read)) {
    // Read as "no certificate received": the flow then ends with a
    // handshake error instead of trusting anything.
    ZUL_LOG_WARN(kBindingLogTarget, "Unreadable HTTPS status from the authentication library: {}", fault->display());
    return {};
  }
  return std::get<HttpStatus>(read);
}

}  // namespace zul::viewer::zulauth
