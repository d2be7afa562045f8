// Joins the display views with the input area: how they show the server's
// cursors (local cursor, drawn virtual cursor). Called by every connection
// proxy; once is enough, later calls do nothing.
#pragma once

namespace zul::cocoa {

void install_view_hooks();

}  // namespace zul::cocoa
