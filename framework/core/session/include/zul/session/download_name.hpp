// The names a download takes in the download folder, from what the server
// sends. Apart from the resource types so that its fuzz target compiles only
// this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>

namespace zul::session {

// A name that is safe to create inside the download folder, derived from
// the name the server sent: only its last "/"-separated component, without
// NUL or other control characters; "download" when nothing usable is left
// (empty, ".", "..", dots only). It never holds "/" and is never "." or "..",
// so joining it to the folder cannot leave the folder. It never starts with
// "." (a dotfile, such as a shell's start-up file, loses its leading dots),
// and a desktop launcher's name (".desktop" at the end, any case) gets
// ".txt" appended, so nothing saved is read or started by the desktop.
std::string sanitize_file_name(std::string_view server_name);
// Whether a name ends in ".desktop", in any case.
bool is_launcher_name(std::string_view name);

// The wanted name, then "<stem> (n)<ext>" for n = 1..99 (100 names); the
// extension is the text from the last "." on, none when the only "." leads.
std::vector<std::string> candidate_names(std::string_view file_name);

// Every byte allowed in an HTTP header value: tab, or 0x20 and above except 0x7F.
bool is_valid_header_value(std::string_view bytes) noexcept;

// What a download's Content-Disposition value says: the disposition type and
// the file name the server wants (RFC 5987 "filename*" decoded), not yet
// made safe (sanitize_file_name). An error text when the value holds
// anything but printable ASCII, or names no type or no file.
struct ContentDisposition {
  std::string type;
  std::string file_name;
};
wuk::Result<ContentDisposition, std::string> parse_content_disposition(const char *value);

}  // namespace zul::session
