// Who may use the daemon's sockets: root, the console user, or a member of
// the group named by "auth_group". Nothing is cached: the console user and
// the membership are read at every decision.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ivo {

enum class PeerAuthResult : unsigned {
  Root = 0,
  ConsoleUser = 1,
  GroupMember = 2,
  Denied = 3,
  NoPolicy = 4,
};

inline bool admitted(PeerAuthResult r) { return static_cast<unsigned>(r) <= 2; }
// "root", "console user", "group member", "denied", "no_policy"; "unknown".
std::string_view peerAuthResultName(unsigned result);
inline std::string_view peerAuthResultName(PeerAuthResult r) { return peerAuthResultName(static_cast<unsigned>(r)); }

// Decides for one peer; the group is usable when the name is not empty and
// the gid is not -1.
PeerAuthResult authorizePeer(uid_t uid, const std::string &groupName, gid_t gid);
// Membership of the user in the group; false for gid -1.
bool peer_auth(uid_t uid, gid_t gid);

bool isRootUid(uid_t uid);
bool mayModifyShare(uid_t requester, uid_t owner);

// Tells a socket server that the console user changed. The handler runs on
// the watch's serial queue ("<label>.console-user").
class ConsoleUserWatch {
 public:
  ConsoleUserWatch();
  ~ConsoleUserWatch();
  bool start(std::function<void()> handler);
  // Waits for a running handler; safe on an idle watch. Not from inside the
  // handler.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ivo
