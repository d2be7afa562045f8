// GLib's first table of quark names, which GLib drops without freeing once
// a program interns more than 2,048 names, kept out of LeakSanitizer's
// report in the sanitized build (see the source); nothing elsewhere.
#pragma once

namespace zul::viewer {

// Called first thing in main.
void keep_glib_first_quark_table();

}  // namespace zul::viewer
