// The WebAuthn front's request handling without its GObject shell: the
// request queue of the current input channel, the loop that hands one
// request at a time to the device's request processing and sends each
// answer, and the list of ids the server cancelled.
//
// Everything runs on one GLib main context (the SDK thread's): the channel's
// signal handlers call `on_request` and `on_cancel_request`, and every loop
// is a local task of that context. Bounds: at most `kMaxQueuedRequests`
// requests wait in a queue (more are answered at once with an error), the
// cancelled list keeps its last `kMaxCancelledIds` ids, and one request runs
// at a time across loops: a loop started for a new channel waits until the
// previous loop has answered its running request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>

#include <wuk/runtime/sync.h>
#include <wuk/runtime/task.h>

namespace zul::features::webauthn {

inline constexpr std::size_t kMaxQueuedRequests = 32;
inline constexpr std::size_t kMaxCancelledIds = 64;

// What the front needs of the device and of the input channel.
class FrontHost {
 public:
  virtual ~FrontHost() = default;
  // The device's request processing: one response text for every request.
  virtual wuk::rt::Task<std::string> process_request(std::string request, std::int32_t type,
                                                      std::string request_id) = 0;
  // The device ends the request it runs if its id is this one.
  virtual void cancel_request(const std::string &request_id) = 0;
  // Sends on the input channel; false (the answer dropped) when none is set.
  virtual bool send_response(const std::string &request_id, const std::string &response) = 0;
  virtual bool has_input_channel() const = 0;
};

struct QueuedRequest {
  std::string id;
  std::string request;
  std::int32_t type = 0;
};

class FrontCore : public std::enable_shared_from_this<FrontCore> {
 public:
  // The loops keep the host alive; `context` drives them.
  FrontCore(std::shared_ptr<FrontHost> host, GMainContext *context);

  // A new queue and its loop (the previous queue is closed: its loop answers
  // what it holds, then ends).
  void start_queue();
  // Closes the current queue (disposal).
  void close_queue();

  void on_request(std::string id, std::string request, std::int32_t type);
  void on_cancel_request(std::string id);

  const std::deque<std::string> &cancelled_ids() const noexcept { return cancelled_; }

 private:
  static wuk::rt::Task<void> request_loop(std::shared_ptr<FrontCore> self, wuk::rt::Receiver<QueuedRequest> rx);

  std::shared_ptr<FrontHost> host_;
  GMainContext *context_;
  std::optional<wuk::rt::Sender<QueuedRequest>> sender_;
  std::deque<std::string> cancelled_;
  // One slot, never received from: holding its permit is running a request.
  std::pair<wuk::rt::Sender<int>, wuk::rt::Receiver<int>> turn_;
};

}  // namespace zul::features::webauthn
