/*
 * Wraps a ZulCocoaClient as a FlowClient, so that the flow code works with the viewer's own value
 * types. Setters and actions go straight to the wrapped client, while property changes and
 * framework callbacks come back converted. A connect takes a longer path: connect_async queues a
 * turn in the program-wide ConnectTurns, the turn starts an Attempt, and the framework's answer
 * ends the turn, which lets the next client's connect start. The Attempt and its flags sit behind
 * shared pointers, because framework callbacks and GLib timers can outlive the wrapper.
 * Connecting, cancelling and releasing a client belong on the main context.
 */
#include "bridge/cocoa_flow_client.hpp"

#include <glib.h>

#include <deque>
#include <functional>
#include <utility>

#include <zul/cocoa/client.hpp>
#include <zul/cocoa/feature_objects.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/cocoa/setup.hpp>
#include <zul/zul-cocoa.h>
#include <zul/cocoa/value_objects.hpp>

#include "flow/session_result.hpp"

namespace zul::viewer {

namespace {

using zul::cocoa::properties::ObservableObject;
namespace cache = zul::cocoa::properties::cache;

// Reads the property afresh and picks the ClientValue by the cache type found. A failed read and a
// type without a branch here both give monostate, so a handler cannot tell them apart; a new
// property type needs its own branch before observers see its value.
ClientValue bridge_convert(const std::string &key, ObservableObject &object) {
  auto read = object.valueForKey(key);
  if (!read) return std::monostate{};
  const cache::PropertyValue &v = read.value();
  if (auto *b = std::get_if<cache::Boolean>(&v)) return b->value;
  if (auto *s = std::get_if<cache::ClientStatus>(&v)) return s->value;
  if (auto *s = std::get_if<cache::NetworkStatus>(&v)) return s->value;
  if (auto *s = std::get_if<cache::FeatureStatus>(&v)) return s->value;
  if (auto *s = std::get_if<cache::FeatureSetting>(&v)) return s->value;
  if (auto *s = std::get_if<cache::UsbServiceStatus>(&v)) return s->value;
  if (auto *s = std::get_if<cache::TransportType>(&v)) return s->value;
  if (auto *s = std::get_if<cache::QualityMode>(&v)) return s->value;
  // An unset string reads as "", so observers see no difference between unset and empty.
  if (auto *s = std::get_if<cache::String>(&v)) return s->value.value_or("");
  if (auto *w = std::get_if<cache::WebcamDevices>(&v)) {
    std::vector<std::string> names;
    for (const auto &d : w->value)
      if (d) names.push_back(d->name());  // other kinds of element are skipped
    return names;
  }
  if (auto *u = std::get_if<cache::UsbDevices>(&v)) {
    std::vector<UsbDeviceInfo> devices;
    for (const auto &d : u->value) {
      // Null entries are dropped, so a position in the result need not match the position in the
      // framework's list.
      if (!d) continue;
      devices.push_back(UsbDeviceInfo{d->deviceSpec().value_or(""), d->name().value_or(""), d->vendorId(),
                                      d->productId(), static_cast<std::uint32_t>(d->status()), d->supportsAutoShare(),
                                      d->autoShareKey().value_or(""), d->filterString().value_or("")});
    }
    return devices;
  }
  if (auto *c = std::get_if<cache::Collaborators>(&v)) {
    std::vector<Collaborator> list;
    for (const auto &p : c->value)
      if (p) list.push_back(Collaborator{p->username().value_or(""), p->numClients()});
    return list;
  }
  if (auto *l = std::get_if<cache::DisplayLayout>(&v)) {
    // No layout still gives a DisplayLayoutInfo, a default one, and not the monostate of a failed
    // read.
    if (!l->value) return DisplayLayoutInfo{};
    auto size = l->value->virtualSize();
    // Carries the size and the number of heads only; the rectangles of the heads come through
    // register_layout_received_handler.
    return DisplayLayoutInfo{size.width, size.height, static_cast<std::uint32_t>(l->value->heads().size())};
  }
  return std::monostate{};
}

// Keeps an observer registered for as long as this object lives. It holds the observed object
// weakly, so an observation neither keeps a closed client's objects alive nor fails when it
// outlives them: there is then nothing left to unregister from.
class BridgeObservation final : public ClientObservation {
 public:
  BridgeObservation(std::weak_ptr<ObservableObject> object, zul::cocoa::properties::ObserverToken token)
      : object_(std::move(object)), token_(token) {}
  ~BridgeObservation() override {
    if (auto o = object_.lock()) o->removeObserver(token_);
  }

 private:
  std::weak_ptr<ObservableObject> object_;
  zul::cocoa::properties::ObserverToken token_;
};

// The framework takes one connect at a time for the whole program: a
// second one asked while the first runs fails at once ("Connect failed:
// proxy busy"), which a person with two windows read as a fault of a proxy
// they never set. The windows' connects wait their turn here instead, each
// started once the one before it ended. Main context only.
class ConnectTurns {
 public:
  struct Turn;
  using Start = std::function<void(const std::shared_ptr<Turn> &)>;
  struct Turn {
    Start start;
  };

  static ConnectTurns &shared() {
    static ConnectTurns turns;
    return turns;
  }

  // `start` runs now when no connect is under way, else after the ones
  // before it; it must end its turn (`end`) once its connect has ended.
  std::shared_ptr<Turn> take(Start start) {
    auto turn = std::make_shared<Turn>(Turn{std::move(start)});
    waiting_.push_back(turn);
    // This can run `start` before take() returns, so whatever `start` reads must be in place
    // before the call, and the caller does not have the returned turn yet at that point.
    next();
    return turn;
  }
  // A turn not started yet leaves the line (its connect is never made);
  // whether it was waiting.
  bool leave(const std::shared_ptr<Turn> &turn) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (*it != turn) continue;
      waiting_.erase(it);
      return true;
    }
    // A turn that has started was taken off the queue by next(), so it ends up here too: it can no
    // longer leave, only end.
    return false;
  }
  void end(const std::shared_ptr<Turn> &turn) {
    // Only the running turn can free the way. A late or repeated end of an older turn must not
    // release the connect that runs now.
    if (running_ != turn) return;
    running_.reset();
    next();
  }

 private:
  void next() {
    // A `start` may end its turn before it returns. end() then calls next() from inside this loop
    // and may start the following turn there; the condition is checked again afterwards, so two
    // turns never run at once.
    while (!running_ && !waiting_.empty()) {
      running_ = waiting_.front();
      waiting_.pop_front();
      // Moved out of the turn so that the closure dies at the end of this pass. It holds the
      // Attempt, and the Attempt holds the TurnEnd: left inside the running turn, it would keep
      // the TurnEnd alive and a dropped completion could never end the turn.
      auto start = std::move(running_->start);
      // The argument is a reference to running_ itself, which end() resets. `start` has to take
      // its own copy before it does anything that may end the turn.
      start(running_);
    }
  }

  std::deque<std::shared_ptr<Turn>> waiting_;
  // Set before the turn's `start` runs and cleared by end(); while it is set, no other connect
  // starts.
  std::shared_ptr<Turn> running_;
};

// Ends a connect's turn when its completion has run or, should the
// framework drop the completion uncalled, when the last copy of it goes
// (on whichever thread that is: the turn ends on the main context), so
// that one lost completion never holds every later connect back.
class TurnEnd {
 public:
  // Holds the turn weakly: ending it is this object's task, keeping it alive is not.
  explicit TurnEnd(const std::shared_ptr<ConnectTurns::Turn> &turn) : turn_(turn) {}
  TurnEnd(const TurnEnd &) = delete;
  TurnEnd &operator=(const TurnEnd &) = delete;
  ~TurnEnd() {
    // Also the normal way out after now(), which empties turn_, so a turn ended there is not ended
    // a second time.
    if (turn_.expired()) return;
    auto *turn = new std::weak_ptr<ConnectTurns::Turn>(std::move(turn_));
    // With a null context this means the default main context: GLib runs the function at once if
    // this thread owns or can acquire that context, and otherwise queues it there. The weak
    // pointer lives on the heap because this object is gone by the time a queued call runs; the
    // destroy notify frees it in both cases.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto t = static_cast<std::weak_ptr<ConnectTurns::Turn> *>(data)->lock()) ConnectTurns::shared().end(t);
          return G_SOURCE_REMOVE;
        },
        turn, [](gpointer data) { delete static_cast<std::weak_ptr<ConnectTurns::Turn> *>(data); });
  }
  // Ends the turn directly, without the hop the destructor makes, so it must be called on the main
  // context. The next waiting connect may start inside this call.
  void now() {
    if (auto t = turn_.lock()) ConnectTurns::shared().end(t);
    turn_.reset();
  }

 private:
  std::weak_ptr<ConnectTurns::Turn> turn_;
};

// The FlowClient over one ZulCocoaClient. Feature objects such as display or usb may be absent:
// calls that need one then do nothing or return an empty result, and a handler registered in that
// state is dropped, not kept for later.
class CocoaFlowClient final : public FlowClient {
 public:
  explicit CocoaFlowClient(std::shared_ptr<ZulCocoaClient> client) : c_(std::move(client)) {}
  // A client let go while its connect still waits never makes it: the
  // window it was for is gone.
  ~CocoaFlowClient() override {
    // started_ decides here because a started connect is no longer in the line; its Attempt keeps
    // the framework client alive until the completion is done with.
    if (turn_ && !*started_) ConnectTurns::shared().leave(turn_);
  }
  const std::shared_ptr<ZulCocoaClient> &cocoa() const { return c_; }

  std::string host() const override { return c_->host().value_or(""); }
  std::uint16_t web_port() const override { return c_->webPort(); }
  std::optional<std::string> web_url_path() const override { return c_->webUrlPath(); }
  // Builds a new ProxyConfig on each call, so two results never share a pointer even when the
  // proxy is unchanged; compare their contents instead.
  ProxyConfigRef proxy() const override {
    const auto &p = c_->proxy();
    if (!p) return nullptr;
    auto out = std::make_shared<ProxyConfig>();
    out->type = static_cast<std::uint32_t>(p->type);
    out->host = p->host;
    out->port = p->port;
    out->username = p->username;
    out->password = p->password;
    return out;
  }
  bool seamless_windows() const override { return c_->seamlessWindows; }

  void set_certificate_store(std::optional<std::string> path) override { c_->certificateStore = std::move(path); }

  // Queues the connect and returns; with the line free, the framework call is made before this
  // returns. The closures hold the Attempt and the flags but never `this`, so `completion` and
  // `on_disconnect` can still be called after this wrapper is destroyed, and must not rely on it.
  void connect_async(const std::string &session_id, const std::string &auth_token,
                     std::optional<std::string> extension_data, std::function<void(std::uint32_t)> on_disconnect,
                     std::function<void(std::optional<ConnectFailure>)> completion) override {
    *connecting_ = true;
    // A new flag for each call, so that a turn queued earlier sets its own flag and not the one
    // that belongs to this connect.
    auto started = std::make_shared<bool>(false);
    started_ = started;
    auto attempt = std::make_shared<Attempt>(Attempt{c_, ZulCocoaSessionTarget{session_id, auth_token},
                                                     std::move(extension_data), std::move(on_disconnect),
                                                     std::move(completion), connecting_, nullptr, 0, false});
    // Stored before take(), which may start the attempt at once. The reference is weak so that the
    // client does not keep the Attempt alive: its last owner letting go is what ends the turn when
    // a completion is lost.
    attempt_ = attempt;
    turn_ = ConnectTurns::shared().take([attempt, started](const std::shared_ptr<ConnectTurns::Turn> &turn) {
      *started = true;
      // Made before attempt_start, as `turn` refers to the line's own running entry and a connect
      // that ends at once would clear it.
      attempt->ended = std::make_shared<TurnEnd>(turn);
      attempt_start(attempt);
    });
  }

  // One connect of a turn, and what it needs to be made again.
  struct Attempt {
    std::shared_ptr<ZulCocoaClient> client;
    ZulCocoaSessionTarget target;
    std::optional<std::string> extension_data;
    std::function<void(std::uint32_t)> on_disconnect;
    std::function<void(std::optional<ConnectFailure>)> completion;
    // The client's connecting_ flag, shared so that the completion can clear it without the
    // client.
    std::shared_ptr<bool> connecting;
    // Null until the turn starts, as a waiting attempt has no turn to end.
    std::shared_ptr<TurnEnd> ended;
    int busy_tries;
    bool retry_waiting;  // between a busy answer and the next try
  };
  // The framework frees its one-connect guard a moment after it posted the
  // completion that ended the turn before: a connect that still finds it
  // held ("proxy busy") is made again shortly, within its own turn.
  static constexpr unsigned kBusyRetryMs = 50;
  // With 50 ms between tries this waits about 2 seconds in all: the first try and 40 more. If the
  // 41st answer is still busy, it is reported like any other failure.
  static constexpr int kBusyRetries = 40;
  // Makes one try. The completion closure holds the Attempt, so if the framework drops it
  // uncalled, the Attempt goes with it and its TurnEnd ends the turn.
  static void attempt_start(const std::shared_ptr<Attempt> &a) {
    a->client->connectAsync(
        a->target, a->extension_data, nullptr,
        [on_disconnect = a->on_disconnect](_ZulCocoaDisconnectionReason reason) {
          on_disconnect(static_cast<std::uint32_t>(reason));
        },
        [a](std::optional<zul::cocoa::ObjcError> error) {
          // The busy case is known by its exact text, so a change of the framework's wording would
          // turn these retries off and let the error through to the window.
          if (error && *a->connecting && a->busy_tries < kBusyRetries &&
              error->localized_description() == "Connect failed: proxy busy") {
            ++a->busy_tries;
            // Tells cancel_connect that the framework holds nothing of this attempt, so a cancel
            // has to finish it here.
            a->retry_waiting = true;
            // The timer owns a heap copy of the pointer, which keeps the Attempt, and with it the
            // turn, through the pause. The destroy notify deletes that copy after the callback has
            // returned, so `held` stays valid while the next try starts.
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, kBusyRetryMs,
                [](gpointer data) -> gboolean {
                  const auto &held = *static_cast<std::shared_ptr<Attempt> *>(data);
                  held->retry_waiting = false;
                  if (held->completion) attempt_start(held);  // else cancelled meanwhile
                  return G_SOURCE_REMOVE;
                },
                new std::shared_ptr<Attempt>(a), [](gpointer data) { delete static_cast<std::shared_ptr<Attempt> *>(data); });
            // Leaves without ending the turn or calling the completion: other windows' connects
            // keep waiting while this one retries.
            return;
          }
          // The turn is ended and the connecting flag cleared before the completion runs. A
          // completion may call connect_async again, which sets the flag to true; clearing it
          // afterwards would make the new connect look finished, and cancel_connect would ignore
          // it.
          if (a->ended) a->ended->now();
          *a->connecting = false;
          // Taken out and set to null so that it runs at most once; a null completion is also how
          // the retry timer recognises a cancelled attempt.
          auto completion = std::move(a->completion);
          a->completion = nullptr;
          if (completion) report_connect(completion, std::move(error));
        });
  }
  // Success is reported as nullopt. The certificate details are optional: a key that is missing or
  // holds another type leaves its field at the default.
  static void report_connect(const std::function<void(std::optional<ConnectFailure>)> &completion,
                             std::optional<zul::cocoa::ObjcError> error) {
    if (!error) {
      completion(std::nullopt);
      return;
    }
    ConnectFailure failure;
    failure.code = static_cast<std::uint32_t>(error->code);
    failure.message = error->localized_description();
    if (const auto *der = error->find("der"))
      if (const auto *bytes = std::get_if<wuk::Bytes>(der))
        failure.der = std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size());
    if (const auto *flags = error->find("flags"))
      if (const auto *mask = std::get_if<std::uint32_t>(flags)) failure.flags = *mask;
    // A number beyond 65535 is ignored instead of cut down: 65979 would otherwise turn into the
    // plausible port 443.
    if (const auto *port = error->find(zul::cocoa::kCertificatePortKey))
      if (const auto *number = std::get_if<std::uint32_t>(port); number && *number <= 65535)
        failure.certificate_port = static_cast<std::uint16_t>(*number);
    completion(std::move(failure));
  }
  void disconnect() override { c_->disconnect(); }
  // The program's one connect at a time: this client's, while its
  // completion has not come (the next attempt finds the way free).
  void cancel_connect() override {
    // Without a connect of its own this client must not go on: the framework's cancel at the end
    // applies to the whole program and would stop another window's connect.
    if (!*connecting_) return;
    // Still waiting for its turn: it leaves the line, nothing of the
    // framework's to cancel (that would stop another window's connect).
    if (!*started_ && ConnectTurns::shared().leave(turn_)) {
      *connecting_ = false;
      return;
    }
    // Between a busy answer and its next try: nothing in the framework's
    // hands either; it ends here as a cancelled connect ends.
    if (auto attempt = attempt_.lock(); attempt && attempt->retry_waiting) {
      *connecting_ = false;
      // Emptied before the turn ends and the caller is told, so the retry timer, which still fires
      // later, finds no completion and makes no further try.
      auto completion = std::move(attempt->completion);
      attempt->completion = nullptr;
      if (attempt->ended) attempt->ended->now();
      if (completion) {
        ConnectFailure cancelled;
        cancelled.code = SessionResult::kCancelledCode;
        completion(cancelled);
      }
      return;
    }
    // The connect is in the framework's hands. connecting_ stays true until its completion
    // arrives, and the turn is held until then as well.
    if (ZulCocoaProxy *sdk = ZulCocoa::getDefaultProxy()) zul_cocoa_proxy_cancel_connect(sdk);
  }

  // Splits the path at the first dot: "usb.x" watches x on the usb feature, and a path without a
  // dot is read on the client itself. The handler gets the current value once before this returns,
  // so it must be ready before the caller holds the observation. The result is nullptr for an
  // unknown or absent feature, and the handler is then not called.
  std::unique_ptr<ClientObservation> observe(std::string_view key_path,
                                             std::function<void(const ClientValue &)> handler) override {
    std::shared_ptr<ObservableObject> object;
    std::string key(key_path);
    if (auto dot = key_path.find('.'); dot != std::string_view::npos) {
      object = feature(key_path.substr(0, dot));
      key = std::string(key_path.substr(dot + 1));
    } else {
      object = c_;
    }
    if (!object) return nullptr;
    std::weak_ptr<ObservableObject> weak = object;
    auto shared_handler = std::make_shared<std::function<void(const ClientValue &)>>(std::move(handler));
    // The observer goes in before the first read, so a change between the two is not missed. The
    // closure holds the object weakly, as a strong pointer stored within the object's own
    // observers would keep it alive forever.
    auto token = object->addObserver(key, [weak, shared_handler](const std::string &changed, bool prior) {
      // The notice marked as prior is skipped; the value is read when the other one comes.
      if (prior) return;
      if (auto o = weak.lock()) (*shared_handler)(bridge_convert(changed, *o));
    });
    (*shared_handler)(bridge_convert(key, *object));
    return std::make_unique<BridgeObservation>(weak, token);
  }
  bool has_feature(std::string_view name) const override {
    // The security-key object is no observable one: it has no properties.
    if (name == "webauthn") return c_->webauthn() != nullptr;
    // feature() is not const but only looks the object up, so the cast changes nothing.
    return const_cast<CocoaFlowClient *>(this)->feature(name) != nullptr;
  }
  std::optional<ConnectionStats> statistics() const override {
    const auto info = c_->info();
    const auto stats = info ? info->statistics() : nullptr;
    if (!stats) return std::nullopt;
    return ConnectionStats{stats->fps(), stats->latency(), stats->bytes_received(),
                           stats->connectToFirstFrameDuration()};
  }
  std::optional<ServerInfo> server_info() const override {
    if (!c_->info() || !c_->info()->server()) return std::nullopt;
    const auto &s = *c_->info()->server();
    ServerInfo out;
    out.version = s.version();
    out.os = s.os();
    out.hostname = s.hostname();
    out.os_family = s.osFamily();
    return out;
  }
  std::uint32_t transport_type() const override { return c_->info() ? c_->info()->transportType() : 0; }

  void register_configuration_received_handler(std::function<void(bool)> handler) override {
    if (c_->display()) c_->display()->registerConfigurationReceivedHandler(std::move(handler));
  }
  void request_configuration(bool high) override {
    if (c_->display()) c_->display()->requestConfiguration(high);
  }
  void register_layout_received_handler(std::function<void(const DisplayLayoutInfo &)> handler) override {
    if (!c_->display()) return;
    c_->display()->registerLayoutReceivedHandler([handler](std::shared_ptr<ZulCocoaDisplayLayout> layout) {
      if (!layout) return;
      // The count includes null heads while the rectangles leave them out: three heads with one
      // null give a count of 3 and two rectangles. Loop over head_rects by its own size.
      DisplayLayoutInfo info{layout->virtualSize().width, layout->virtualSize().height,
                             static_cast<std::uint32_t>(layout->heads().size()), {}};
      for (const auto &h : layout->heads())
        if (h) info.head_rects.push_back(DisplayHeadRect{h->x, h->y, h->width, h->height});
      handler(info);
    });
  }
  void register_collaboration_event_handler(std::function<void(const std::string &, bool)> handler) override {
    if (!c_->collaboration()) return;
    c_->collaboration()->registerEventHandler(
        [handler](std::string name, std::uint32_t left) { handler(name, left != 0); });
  }
  void register_timezone_event_handler(std::function<void(const std::string &)> handler) override {
    if (c_->timezone()) c_->timezone()->registerEventHandler([handler](std::string text) { handler(text); });
  }
  void register_idle_warning_handler(std::function<void(std::optional<std::int64_t>)> handler) override {
    c_->registerIdleWarningHandler(std::move(handler));
  }
  void register_channel_trouble_handler(
      std::function<void(const std::string &, std::uint32_t, const std::string &)> handler) override {
    c_->registerChannelTroubleHandler(
        [handler = std::move(handler)](std::string channel, std::uint32_t trouble, std::string detail) {
          handler(channel, trouble, detail);
        });
  }
  void register_notices_handler(std::function<void(const std::vector<ClientNotice> &)> handler) override {
    c_->registerNoticesHandler([handler = std::move(handler)](std::vector<zul::cocoa::feature::StoreNotice> in) {
      std::vector<ClientNotice> out;
      for (auto &n : in) {
        std::vector<ClientNoticeAction> actions;
        for (auto &a : n.actions) actions.push_back(ClientNoticeAction{std::move(a.label), std::move(a.detailed_name)});
        out.push_back(ClientNotice{n.id, std::move(n.heading), std::move(n.text), n.level, std::move(actions)});
      }
      handler(out);
    });
  }
  void remove_notice(std::uint64_t id) override { c_->removeNotice(id); }
  void reset_idle_timeout() override { c_->resetIdleTimeout(); }
  void send_sas() override {
    if (c_->keyboard()) c_->keyboard()->sendSAS();
  }
  void send_lock_session() override {
    if (c_->keyboard()) c_->keyboard()->sendLockSession();
  }
  // Registers only the handlers that are set; an empty one leaves the framework's registration as
  // it was.
  void register_security_key_handlers(SecurityKeyHandlers handlers) override {
    if (!c_->webauthn()) return;
    auto &w = *c_->webauthn();
    if (handlers.touch)
      w.registerWebauthnTouchHandler(
          [touch = std::move(handlers.touch)](std::uint32_t type, std::string name) { touch(type, name); });
    if (handlers.pin) w.registerWebauthnPinHandler(std::move(handlers.pin));
    if (handlers.pin_blocked)
      w.registerWebauthnPinBlockedHandler(
          [blocked = std::move(handlers.pin_blocked)](std::string message) { blocked(message); });
    if (handlers.timed_out)
      w.registerWebauthnTimedOutHandler(
          [timed_out = std::move(handlers.timed_out)](std::string message) { timed_out(message); });
    if (handlers.removed)
      w.registerWebauthnRemovedHandler(
          [removed = std::move(handlers.removed)](std::string message) { removed(message); });
    if (handlers.credential_selection)
      w.registerWebauthnCredentialSelectionHandler(
          [choose = std::move(handlers.credential_selection)](std::vector<std::string> names, std::string site) {
            choose(names, site);
          });
    // The two arguments change places: the framework gives user then site, the viewer's handler
    // takes site then user. Both are strings, so the compiler would not notice a mix-up.
    if (handlers.confirmation)
      w.registerWebauthnConfirmationHandler(
          [confirm = std::move(handlers.confirmation)](std::string user, std::string site) { confirm(site, user); });
    if (handlers.pin_setup) w.registerWebauthnPinSetupHandler(std::move(handlers.pin_setup));
    if (handlers.complete) w.registerWebauthnCompleteRequestHandler(std::move(handlers.complete));
  }
  void confirm_security_key() override {
    if (c_->webauthn()) c_->webauthn()->confirmWebauthnOperation();
  }
  void set_security_key_pin(const std::string &pin) override {
    if (c_->webauthn()) c_->webauthn()->setWebauthnPin(pin.c_str());
  }
  void select_security_key_credential(std::int32_t index) override {
    if (c_->webauthn()) c_->webauthn()->setSelectedCredential(index);
  }
  void cancel_security_key() override {
    if (c_->webauthn()) c_->webauthn()->cancelWebauthnOperation();
  }
  bool is_seamless_windows_active() const override {
    return c_->display() && c_->display()->isSeamlessWindowsActive();
  }
  void switch_to_seamless_windows() override {
    if (c_->display()) c_->display()->switchToSeamlessWindows();
  }
  void switch_to_classic() override {
    if (c_->display()) c_->display()->switchToClassic();
  }
  // No name is passed on as nullptr, which keeps it distinct from an empty name.
  void disconnect_collaborator(const std::optional<std::string> &name) override {
    if (c_->collaboration()) c_->collaboration()->disconnect(name ? name->c_str() : nullptr);
  }
  // `done` gets either image bytes or an error. The first field of OperationError tells whether
  // the error is of the framework's own domain; the two failures made up here set it to true with
  // code 1, so callers handle them like framework errors.
  void get_screenshot(ScreenshotDone done) override {
    if (!c_->display()) {
      done(std::nullopt, OperationError{true, 1, "Channel not available"});
      return;
    }
    const std::string domain = zul::cocoa::error_domain();
    c_->display()->getScreenshot([done, domain](std::optional<wuk::Bytes> data, std::optional<zul::cocoa::ObjcError> e) {
      if (e) {
        done(std::nullopt, OperationError{e->domain == domain, e->code, e->localized_description()});
        return;
      }
      // An answer may carry neither error nor data; without this check the empty optional would be
      // read below.
      if (!data) {
        done(std::nullopt, OperationError{true, 1, "No screenshot data"});
        return;
      }
      done(std::vector<std::uint8_t>(data->data(), data->data() + data->size()), std::nullopt);
    });
  }
  void get_extensions_info(std::function<void(std::vector<ExtensionInfo>)> block) override {
    c_->getExtensionsInfo([block](std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> list) {
      std::vector<ExtensionInfo> out;
      for (const auto &e : list) {
        if (!e) continue;
        ExtensionInfo info;
        info.name = e->name();
        info.desc = e->desc();
        info.path = e->path();
        info.virtual_channel_namespace = e->virtualChannelNamespace();
        info.pid = e->pid();
        info.start_on_client = e->startOnClient();
        info.start_on_server = e->startOnServer();
        for (const auto &channel : e->virtualChannels()) {
          if (!channel) continue;
          info.virtual_channels.push_back(
              {channel->name(), channel->status(), channel->readBytes(), channel->writtenBytes()});
        }
        out.push_back(std::move(info));
      }
      block(std::move(out));
    });
  }

  void set_audio_buffer_time(std::uint32_t v) override { c_->audioBufferTime = v; }
  void set_audio_buffer_time_avsync(std::uint32_t v) override { c_->audioBufferTimeAvsync = v; }
  void set_audio_frame_length(std::uint32_t v) override { c_->audioFrameLength = v; }
  void set_audio_playback_channels(std::uint32_t v) override { c_->audioPlaybackChannels = v; }
  void set_connection_block_retry_attempts(std::uint32_t v) override { c_->connectionBlockRetryAttempts = v; }
  void set_connection_failure_retry_attempts(std::uint32_t v) override { c_->connectionFailureRetryAttempts = v; }
  void set_network_warning_timeout_ms(std::uint32_t v) override { c_->networkWarningTimeoutMs = v; }
  // Replaces the whole list, so an empty vector removes the channels set before. A channel without
  // a handler is still added, and its messages are dropped.
  void set_custom_channels(std::vector<CustomChannel> channels) override {
    c_->customChannels.clear();
    for (auto &ch : channels) {
      auto made = std::make_shared<ZulCocoaCustomChannel>();
      made->namespace_ = ch.name_space;
      made->name = ch.name;
      auto handler = ch.message_handler;
      made->messageHandler = [handler](wuk::Bytes data) {
        if (handler) handler(data);
      };
      c_->customChannels.push_back(std::move(made));
    }
  }
  void set_debug_layer_fadeout(std::uint32_t v) override { c_->debugLayerFadeout = v; }
  void set_enable_datagrams_audio(bool v) override { c_->enableDatagramsAudio = v; }
  void set_enable_datagrams_display(bool v) override { c_->enableDatagramsDisplay = v; }
  void set_enabled_codecs(const std::string &v) override { c_->enabledCodecs = v; }
  void set_enable_hardware_decoder(bool v) override { c_->enableHardwareDecoder = v; }
  void set_enable_high_color_accuracy(bool v) override { c_->enableHighColorAccuracy = v; }
  void set_enable_high_pixel_density(bool v) override { c_->enableHighPixelDensity = v; }
  void set_enable_pixel_format_selection(bool v) override { c_->enablePixelFormatSelection = v; }
  void set_enable_printer_redirection(bool v) override { c_->enablePrinterRedirection = v; }
  void set_enable_qu(bool v) override { c_->enableQu = v; }
  void set_enable_quic_probe(bool v) override { c_->enableQuicProbe = v; }
  void set_enable_timezone_redirection(bool v) override { c_->enableTimezoneRedirection = v; }
  // This and the next two settings are signed in the framework: a value above 2147483647 arrives
  // negative, 4294967295 as -1.
  void set_extensions_load_policy(std::uint32_t v) override { c_->extensionsLoadPolicy = static_cast<std::int32_t>(v); }
  void set_clipboard_sync_mode(std::uint32_t v) override { c_->clipboardSyncMode = static_cast<std::int32_t>(v); }
  void set_lossless_colorspace(std::uint32_t v) override { c_->losslessColorspace = static_cast<std::int32_t>(v); }
  void set_seamless_windows(bool v) override { c_->seamlessWindows = v; }
  void set_smooth_playback(bool v) override { c_->smoothPlayback = v; }
  void set_smooth_playback_buffer_ms(std::int32_t v) override { c_->smoothPlaybackBufferMs = v; }
  void set_sharp_quality_max(std::uint32_t v) override { c_->sharpQualityMax = v; }
  void set_sharp_quality_min(std::uint32_t v) override { c_->sharpQualityMin = v; }
  void set_smooth_quality_max(std::uint32_t v) override { c_->smoothQualityMax = v; }
  void set_smooth_quality_min(std::uint32_t v) override { c_->smoothQualityMin = v; }
  void set_webcam_target_bitrate(std::uint32_t v) override { c_->webcamTargetBitrate = v; }
  bool send_custom_channel_message(const std::string &ns, const std::string &name, const wuk::Bytes &message) override {
    return c_->sendCustomChannelMessage(ns.c_str(), name.c_str(), message);
  }

 private:
  // Maps the part before the dot in an observed path to its object. An unknown name and a feature
  // the client lacks both give nullptr. A new observable feature must be added here to be
  // reachable by observe and has_feature.
  std::shared_ptr<ObservableObject> feature(std::string_view name) {
    if (name == "display") return c_->display();
    if (name == "audio") return c_->audio();
    if (name == "webcam") return c_->webcam();
    if (name == "usb") return c_->usb();
    if (name == "smartcard") return c_->smartcard();
    if (name == "info") return c_->info();
    if (name == "keyboard") return c_->keyboard();
    if (name == "pointer") return c_->pointer();
    if (name == "printer") return c_->printer();
    if (name == "timezone") return c_->timezone();
    if (name == "filestorage") return c_->filestorage();
    if (name == "collaboration") return c_->collaboration();
    return nullptr;
  }

  std::shared_ptr<ZulCocoaClient> c_;
  std::shared_ptr<bool> connecting_ = std::make_shared<bool>(false);
  // This client's place in the program's line of connects, and whether its
  // connect has been handed to the framework.
  std::shared_ptr<ConnectTurns::Turn> turn_;
  std::shared_ptr<bool> started_ = std::make_shared<bool>(false);
  std::weak_ptr<Attempt> attempt_;
};

}  // namespace

// Copies the parameters into a new framework client. Without a proxy in them the config pointer
// stays null. Connecting is a separate step.
std::shared_ptr<FlowClient> make_cocoa_flow_client(const ClientParams &p) {
  std::shared_ptr<ZulCocoaProxyConfig> proxy;
  if (p.proxy) {
    proxy = std::make_shared<ZulCocoaProxyConfig>();
    proxy->type = static_cast<std::int32_t>(p.proxy->type);
    proxy->host = p.proxy->host;
    proxy->port = p.proxy->port;
    proxy->username = p.proxy->username;
    proxy->password = p.proxy->password;
  }
  auto client = ZulCocoaClient::init("ZUL Client", p.host, p.web_port, p.quic_port,
                                     static_cast<std::int32_t>(p.transport_selection), proxy, p.web_url_path,
                                     p.alpn_versions, p.certificate_store, p.download_folder);
  return std::make_shared<CocoaFlowClient>(std::move(client));
}

// Gives nullptr for any other FlowClient implementation, so callers must check. The returned
// pointer shares ownership and keeps the framework client alive even after the FlowClient is gone.
std::shared_ptr<ZulCocoaClient> cocoa_client_of(const FlowClient &client) {
  if (auto *c = dynamic_cast<const CocoaFlowClient *>(&client)) return c->cocoa();
  return nullptr;
}

}  // namespace zul::viewer
