// The language an XKB layout writes, as the system's XKB registry names it:
// the rules' XML description (rules/<rules>.xml under an XKB include path,
// the file xkeyboard-config installs and desktops read for their layout
// lists) gives each layout and variant its ISO 639 languages, and iso-codes
// (xml/iso-codes/iso_639-2.xml under a system data folder) gives a code its
// two-letter form and its English name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::input::keys {

// The registry files of `rules` ("evdev" when empty) under each folder of
// `include_paths`, in order, the first that holds one; `language_folders`
// are searched for iso-codes in order. The languages of a variant that
// lists its own, else of its layout; the first one as (English name,
// language tag: the ISO 639-1 code, or the three-letter code where there is
// none). None: no registry, the layout is not in it, or it lists no
// language. A code iso-codes does not know keeps its three letters and the
// name "Unknown".
std::optional<std::pair<std::string, std::string>> xkb_registry_language(
    const std::vector<std::string> &include_paths, const std::vector<std::string> &language_folders,
    std::string_view rules, std::string_view layout, std::string_view variant);

// The system data folders iso-codes is looked for in (GLib's XDG list).
std::vector<std::string> xkb_registry_data_folders();

}  // namespace zul::input::keys
