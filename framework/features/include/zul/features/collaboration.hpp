// The collaboration component's and its rows' C++ operations. Main-context
// thread only (row identifiers come from a process-wide atomic counter that
// starts at 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zul/session/collaborator_info.hpp>
#include <zul/zul-collaboration.h>
#include <zul/zul-main-channel.h>
#include <zul/zul-notification.h>

namespace zul::features::collaborator {

ZulCollaborator *collaborator_new(const std::string &username);
std::uint64_t id(ZulCollaborator *row);
std::optional<std::string> username(ZulCollaborator *row);
std::optional<std::string> text(ZulCollaborator *row);
std::uint32_t num_clients(ZulCollaborator *row);
void set_text(ZulCollaborator *row, const std::optional<std::string> &text);
void set_num_clients(ZulCollaborator *row, std::uint32_t n);
// The label and the detailed action name parsed into name and target; one
// that does not parse keeps the label and clears both, with a warning.
void set_primary_action(ZulCollaborator *row, const std::optional<std::string> &label,
                        const std::optional<std::string> &detailed_action);
std::optional<std::string> primary_action_label(ZulCollaborator *row);
std::optional<std::string> primary_action_name(ZulCollaborator *row);
GVariant *primary_action_target(ZulCollaborator *row);  // new reference or null

}  // namespace zul::features::collaborator

namespace zul::features::collaboration {

using CollaboratorInfo = zul::session::main_channel::CollaboratorInfo;

ZulCollaboration *collaboration_new();

// Attaches the main channel (its "collaborators-updated"), or detaches it
// (null); either way "has-collaborators" is notified. Detaching keeps the
// list, the rows and the flags.
void set_main_channel(ZulCollaboration *self, ZulMainChannel *main_channel);
// One collaborator list: the local user's name and owner flag, then every
// connection of the session in the server's order.
void update_collaborators(ZulCollaboration *self, const std::string &own_username, bool own_owner,
                          const std::vector<CollaboratorInfo> &list);
// Asks the server (main channel 1.5 and later) to disconnect every
// connection of `username`, or every connection but the local one.
void disconnect_collaborator(ZulCollaboration *self, const std::string &username);
void disconnect_all_collaborators(ZulCollaboration *self);

GListModel *model(ZulCollaboration *self);  // new reference
void set_notification_store(ZulCollaboration *self, ZulNotificationStore *store);
ZulNotificationStore *notification_store(ZulCollaboration *self);  // borrowed
bool has_collaborators(ZulCollaboration *self);
bool is_owner(ZulCollaboration *self);

}  // namespace zul::features::collaboration
