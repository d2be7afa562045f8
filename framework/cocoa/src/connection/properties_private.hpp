// What the connection's signal wiring needs of the list readers.
#pragma once

#include <gio/gio.h>

namespace zul::cocoa {
// The collaboration's collaborator list model (borrowed), or null.
GListModel *collaborator_list_of(GObject *collaboration);
}  // namespace zul::cocoa
