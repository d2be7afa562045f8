// What the connection's signal wiring needs of the list readers.
#pragma once

#include <vector>

#include <gio/gio.h>

#include <zul/cocoa/feature_commands.hpp>

namespace zul::cocoa {
// The collaboration's collaborator list model (borrowed), or null.
GListModel *collaborator_list_of(GObject *collaboration);
// The notification store's list model (borrowed), or null, and the notices
// it holds now, in its order (none without the readers).
GListModel *notice_list_of(GObject *store);
std::vector<feature::StoreNotice> store_notices(GObject *store);
// Takes a notice out of the store (nothing without the readers).
void remove_store_notice(GObject *store, std::uint64_t id);
}  // namespace zul::cocoa
