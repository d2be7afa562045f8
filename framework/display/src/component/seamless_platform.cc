// The stand-in of the seamless windows: tasks run on the viewer's default
// main context with a recording platform handler per connection.
#include <zul/display/component/seamless_mode.hpp>

#include <glib.h>

#include <zul/log.hpp>

namespace zul::display::component::seamless_platform {

namespace {

struct SeamlessRegistry {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<ConnState>> states;
  std::map<std::uint64_t, std::shared_ptr<PlatformHandler>> handlers;
};

SeamlessRegistry &seamless_registry() {
  static SeamlessRegistry *r = new SeamlessRegistry();
  return *r;
}

void seamless_on_main(std::function<void()> fn) {
  auto *f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      f, +[](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

}  // namespace

std::uint64_t register_state(const SeamlessHandle &state) {
  SeamlessRegistry &r = seamless_registry();
  std::lock_guard l(r.mutex);
  state->conn_id = ++r.next_id;
  r.states[state->conn_id] = state;
  return state->conn_id;
}

void dispatch_to_handler(const SeamlessHandle &state, std::function<void(PlatformHandler &)> task) {
  seamless_on_main([state, task = std::move(task)] {
    SeamlessRegistry &r = seamless_registry();
    std::shared_ptr<PlatformHandler> handler;
    {
      std::lock_guard l(r.mutex);
      auto it = r.handlers.find(state->conn_id);
      if (it != r.handlers.end()) {
        handler = it->second;
      } else if (state->active.load()) {
        ZUL_LOG_INFO("ZUL:display", "SEAMLESS: creating platform handler on the main thread");
        handler = std::make_shared<PlatformHandler>();
        handler->conn_id = state->conn_id;
        r.handlers[state->conn_id] = handler;
      }
    }
    if (handler) task(*handler);
  });
}

void shutdown_handler(std::uint64_t conn_id) {
  seamless_on_main([conn_id] {
    SeamlessRegistry &r = seamless_registry();
    std::lock_guard l(r.mutex);
    auto it = r.handlers.find(conn_id);
    if (it != r.handlers.end()) {
      it->second->cleaned_up = true;
      r.handlers.erase(it);
    } else {
      r.states.erase(conn_id);
    }
  });
}

std::map<std::uint64_t, std::shared_ptr<PlatformHandler>> handlers() {
  SeamlessRegistry &r = seamless_registry();
  std::lock_guard l(r.mutex);
  return r.handlers;
}

void reset_for_tests() {
  SeamlessRegistry &r = seamless_registry();
  std::lock_guard l(r.mutex);
  r.handlers.clear();
  r.states.clear();
}

}  // namespace zul::display::component::seamless_platform
