// Joins the display views with the input area: how they show the server's
// cursors (local cursor, drawn virtual cursor), and how their GDK key,
// button, motion, scroll and focus events reach the native input translator
// (ZulCocoaInput) as its native records. Called by every connection
// proxy; once is enough, later calls do nothing.
#pragma once

namespace zul::cocoa {

void install_view_hooks();

}  // namespace zul::cocoa
