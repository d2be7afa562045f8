/*
 * Plays back scripted results to the connect flow and records what the flow asked for. The client
 * keeps values by key path and hands them to its observers, and answers a connect either from a
 * queue or when the test says so. The authenticators keep no state of their own: the factory and
 * the authenticators it makes share one AuthScript, whose queues supply results and whose call
 * list shows the order across them.
 */
#include "fake_flow_client.hpp"

#include <utility>

#include "wuk/runtime/sync.h"

namespace zul::viewer::testing_fake {

namespace {

// Ends the observation when destroyed, so the caller must hold it for as long as it wants changes.
// The function is called unchecked and must not be empty.
class FakeObservation final : public ClientObservation {
 public:
  explicit FakeObservation(std::function<void()> end) : end_(std::move(end)) {}
  ~FakeObservation() override { end_(); }

 private:
  std::function<void()> end_;
};

class ScriptedAuthenticator final : public zulauth::AuthenticatorProtocol {
 public:
  explicit ScriptedAuthenticator(std::shared_ptr<AuthScript> script) : script_(std::move(script)) {}

  wuk::rt::Task<wuk::Result<std::vector<zulauth::SessionTarget>, zulauth::BindingError>> authenticate(
      std::optional<std::string> username, std::optional<std::string> password) override {
    script_->calls.push_back("authenticate");
    script_->credentials_sent.emplace_back(username, password);
    // Unlike connect() and the factory, where an empty queue means success, there is no default
    // list of targets to return, so an unscripted call fails with an Io error.
    if (script_->authenticate_results.empty())
      co_return wuk::err(zulauth::BindingError(zulauth::AuthError{zulauth::AuthError::Kind::Io, "unscripted"}));
    auto result = std::move(script_->authenticate_results.front());
    script_->authenticate_results.pop_front();
    co_return result;
  }

  wuk::rt::Task<wuk::Result<wuk::Ok, zulauth::BindingError>> connect() override {
    script_->calls.push_back("connect");
    // The exchange clears the flag, so one setting holds one connect and a retry goes on to
    // connect_results.
    if (std::exchange(script_->hold_connect, false)) {
      // Lives in the coroutine's frame: destroying the suspended task runs the destructor, which
      // is how an abandoned connect shows up in the calls.
      struct Dropped {
        std::shared_ptr<AuthScript> script;
        ~Dropped() { script->calls.push_back("connect dropped"); }
      } dropped{script_};
      // The sending half stays in the frame unused, so no value ever arrives and the await below
      // stays suspended.
      auto [never, pending] = wuk::rt::oneshot<int>();
      auto waiting = std::move(pending);
      co_await std::move(waiting);
      co_return wuk::ok;
    }
    std::optional<zulauth::BindingError> error;
    if (!script_->connect_results.empty()) {
      error = script_->connect_results.front();
      script_->connect_results.pop_front();
    }
    if (error) co_return wuk::err(*error);
    co_return wuk::ok;
  }

  zulauth::HttpStatus https_status() override {
    script_->calls.push_back("httpsStatus");
    return script_->https;
  }

 private:
  std::shared_ptr<AuthScript> script_;
};

}  // namespace

void FakeFlowClient::set(const std::string &key, ClientValue value) {
  values[key] = value;
  // Handlers may call observe(), which appends to observers_ and could invalidate the iteration,
  // hence the copy. The entries are shared, so an observation ended by an earlier handler is still
  // seen as dead in this loop.
  auto observers = observers_;
  for (auto &o : observers)
    if (o->alive && o->key == key) o->handler(value);
}

void FakeFlowClient::complete_connect(std::optional<ConnectFailure> failure) {
  // Cleared before the call, so a completion that connects again can store its successor without
  // losing it. With nothing pending this does nothing.
  auto completion = std::move(pending_completion);
  pending_completion = nullptr;
  if (completion) completion(std::move(failure));
}

std::size_t FakeFlowClient::live_observations() const {
  std::size_t n = 0;
  for (const auto &o : observers_) n += o->alive ? 1 : 0;
  return n;
}

void FakeFlowClient::set_certificate_store(std::optional<std::string> path) {
  certificate_store = path;
  calls.push_back("store " + path.value_or("(none)"));
}

void FakeFlowClient::connect_async(const std::string &session_id, const std::string &auth_token,
                                   std::optional<std::string> extension_data,
                                   std::function<void(std::uint32_t)> on_disconnect,
                                   std::function<void(std::optional<ConnectFailure>)> completion) {
  calls.push_back("connect " + session_id + " " + auth_token + (extension_data ? " " + *extension_data : ""));
  // Taken at each connect, so a test can tell which store was in force even if it is changed
  // later.
  stores_at_connect.push_back(certificate_store);
  disconnect_handler = std::move(on_disconnect);
  pending_completion = std::move(completion);
  if (!outcomes.empty()) {
    // A scripted outcome completes the connect before connect_async returns. It leaves the queue
    // first, so a retry made from inside the completion takes the next one.
    auto outcome = outcomes.front();
    outcomes.pop_front();
    complete_connect(outcome);
  }
}

std::unique_ptr<ClientObservation> FakeFlowClient::observe(std::string_view key_path,
                                                           std::function<void(const ClientValue &)> handler) {
  observed.emplace_back(key_path);
  auto observer = std::make_shared<Observer>(Observer{std::string(key_path), std::move(handler)});
  observers_.push_back(observer);
  auto it = values.find(observer->key);
  // A known value reaches the handler before the caller has the observation in hand.
  if (it != values.end()) observer->handler(it->second);
  // The closure holds the observer and not the client, so an observation may outlive the client.
  return std::make_unique<FakeObservation>([observer] { observer->alive = false; });
}

void FakeFlowClient::register_configuration_received_handler(std::function<void(bool)> handler) {
  registered.push_back("configurationReceived");
  // Also noted in calls, which lets a test check its order against "connect ..." entries.
  calls.push_back("registerConfigurationReceived");
  configuration_handler = std::move(handler);
}

std::function<wuk::rt::Task<wuk::Result<std::shared_ptr<zulauth::AuthenticatorProtocol>, zulauth::BindingError>>(
    zulauth::AuthenticatorConfig)>
scripted_authenticators(std::shared_ptr<AuthScript> script) {
  // The script is a capture and stays in the lambda object, so the returned function must outlive
  // the tasks it starts.
  return [script](zulauth::AuthenticatorConfig config)
             -> wuk::rt::Task<wuk::Result<std::shared_ptr<zulauth::AuthenticatorProtocol>, zulauth::BindingError>> {
    script->configs.push_back(config);
    script->calls.push_back("new");
    std::optional<zulauth::BindingError> error;
    if (!script->create_results.empty()) {
      error = script->create_results.front();
      script->create_results.pop_front();
    }
    if (error) co_return wuk::err(*error);
    co_return std::shared_ptr<zulauth::AuthenticatorProtocol>(std::make_shared<ScriptedAuthenticator>(script));
  };
}

}  // namespace zul::viewer::testing_fake
