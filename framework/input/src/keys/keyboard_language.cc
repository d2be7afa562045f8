/*
 * Maps keyboard layouts to the language they write and converts languages to and from tag text. A
 * constant table is indexed once, on first use, by input source prefix and layout name; a whole
 * identifier is cut at its last dot and then looked up there. Two parsers serve other texts: the
 * strict one takes tags in the form language_tag writes, the lenient one sorts locale parts by
 * their case. Input that does not fit yields an empty optional. The last part turns a layout-type
 * code into a keyboard type and logs a code it does not know.
 */
#include "keys/keyboard_language.hpp"

#include <array>
#include <unordered_map>

#include <glib.h>

#include <fmt/format.h>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include "zul/core/ascii.hpp"

namespace zul::input::keys {

namespace {

constexpr std::string_view kKeyboardTarget = "ZUL:keyboard";
// The prefixes carry no trailing dot, since from_input_source_id drops the dot it splits at before
// the lookup.
constexpr std::string_view kKeylayout = "com.apple.keylayout";
constexpr std::string_view kInputMethod = "com.apple.inputmethod";
// Kotoeri needs a prefix of its own because its sources have one more component:
// "com.apple.inputmethod.Kotoeri.RomajiTyping" splits into this text and "RomajiTyping".
constexpr std::string_view kKotoeri = "com.apple.inputmethod.Kotoeri";

// One table row. Prefix and layout together are the lookup key; the other four texts become the
// fields of a KeyboardLanguage. The views refer to string literals, so they stay valid for the
// life of the program.
struct LayoutRow {
  std::string_view prefix;
  std::string_view layout;
  std::string_view name;
  std::string_view language;
  // Country and script are lower case, as KeyboardLanguage keeps them; language_tag puts the
  // capitals back. Empty means the layout gives none.
  std::string_view country;
  std::string_view script;
};

// Known layouts and input methods with the language each writes; the
// layout names are the platform's own ("Sanksrit" is spelled so there).
constexpr std::array<LayoutRow, 143> kLayoutRows{{
    {kKeylayout, "ABC", "English", "en", "", ""},
    {kKeylayout, "ABC-AZERTY", "French", "fr", "", ""},
    {kKeylayout, "ABC-India", "English (India)", "en", "in", ""},
    {kKeylayout, "ABC-QWERTZ", "German", "de", "", ""},
    {kKeylayout, "AfghanDari", "Persian (Afghanistan)", "fa", "af", ""},
    {kKeylayout, "AfghanPashto", "Pashto", "ps", "", ""},
    {kKeylayout, "AfghanUzbek", "Uzbek (Arabic)", "uz", "", "arab"},
    {kKeylayout, "Albanian", "Albanian", "sq", "", ""},
    {kKeylayout, "Arabic", "Najdi Arabic", "ars", "", ""},
    {kKeylayout, "ArabicPC", "Najdi Arabic", "ars", "", ""},
    {kKeylayout, "Arabic-AZERTY", "Najdi Arabic", "ars", "", ""},
    {kKeylayout, "Arabic-NorthAfrica", "Najdi Arabic", "ars", "", ""},
    {kKeylayout, "Arabic-QWERTY", "Najdi Arabic", "ars", "", ""},
    {kKeylayout, "Armenian-HMQWERTY", "Armenian", "hy", "", ""},
    {kKeylayout, "Armenian-WesternQWERTY", "Armenian", "hy", "", ""},
    {kKeylayout, "Assamese", "Assamese", "as", "", ""},
    {kKeylayout, "Australian", "English (Australia)", "en", "au", ""},
    {kKeylayout, "Austrian", "German (Austria)", "de", "at", ""},
    {kKeylayout, "Azeri", "Azerbaijani", "az", "", ""},
    {kKeylayout, "Bangla", "Bangla", "bn", "", ""},
    {kKeylayout, "Bangla-QWERTY", "Bangla", "bn", "", ""},
    {kKeylayout, "Belgian", "Dutch (Belgium)", "nl", "be", ""},
    {kKeylayout, "Bodo", "Bodo", "brx", "", ""},
    {kKeylayout, "Brazilian-Pro", "Portuguese (Brazil)", "pt", "br", ""},
    {kKeylayout, "British", "English (United Kingdom)", "en", "gb", ""},
    {kKeylayout, "Bulgarian", "Bulgarian", "bg", "", ""},
    {kKeylayout, "Bulgarian-Phonetic", "Bulgarian", "bg", "", ""},
    {kKeylayout, "Byelorussian", "Belarusian", "be", "", ""},
    {kKeylayout, "Canadian", "English (Canada)", "en", "ca", ""},
    {kKeylayout, "Canadian-CSA", "French (Canada)", "fr", "ca", ""},
    {kKeylayout, "Cherokee-Nation", "Cherokee", "chr", "", ""},
    {kKeylayout, "Cherokee-QWERTY", "Cherokee", "chr", "", ""},
    {kKeylayout, "Croatian-PC", "Croatian (Croatia)", "hr", "hr", ""},
    {kKeylayout, "Czech", "Czech (Czechia)", "cs", "cz", ""},
    {kKeylayout, "Danish", "Danish (Denmark)", "da", "dk", ""},
    {kKeylayout, "Devanagari", "Hindi", "hi", "", ""},
    {kKeylayout, "Devanagari-QWERTY", "Hindi", "hi", "", ""},
    {kKeylayout, "Dhivehi-QWERTY", "Divehi", "dv", "", ""},
    {kKeylayout, "Dogri", "Dogri (Devanagari)", "doi", "", "deva"},
    {kKeylayout, "Dutch", "Dutch (Netherlands)", "nl", "nl", ""},
    {kKeylayout, "Estonian", "Estonian (Estonia)", "et", "ee", ""},
    {kKeylayout, "Faroese", "Faroese (Faroe Islands)", "fo", "fo", ""},
    {kKeylayout, "Finnish", "Finnish (Finland)", "fi", "fi", ""},
    {kKeylayout, "French", "French (France)", "fr", "fr", ""},
    {kKeylayout, "French-numerical", "French (France)", "fr", "fr", ""},
    {kKeylayout, "Georgian-QWERTY", "Georgian", "ka", "", ""},
    {kKeylayout, "German", "German (Germany)", "de", "de", ""},
    {kKeylayout, "Greek", "Greek", "el", "", ""},
    {kKeylayout, "Gujarati", "Gujarati", "gu", "", ""},
    {kKeylayout, "Gujarati-QWERTY", "Gujarati", "gu", "", ""},
    {kKeylayout, "Gurmukhi", "Punjabi", "pa", "", ""},
    {kKeylayout, "Gurmukhi-QWERTY", "Punjabi", "pa", "", ""},
    {kKeylayout, "Hawaiian", "Hawaiian", "haw", "", ""},
    {kKeylayout, "Hebrew", "Hebrew", "he", "", ""},
    {kKeylayout, "Hungarian", "Hungarian (Hungary)", "hu", "hu", ""},
    {kKeylayout, "Icelandic", "Icelandic (Iceland)", "is", "is", ""},
    {kKeylayout, "Inuktitut-Nunavut", "Inuktitut", "iu", "", ""},
    {kKeylayout, "Inuktitut-Nutaaq", "Inuktitut", "iu", "", ""},
    {kKeylayout, "Inuktitut-QWERTY", "Inuktitut", "iu", "", ""},
    {kKeylayout, "InuttitutNunavik", "Inuktitut", "iu", "", ""},
    {kKeylayout, "Irish", "English (Ireland)", "en", "ie", ""},
    {kKeylayout, "IrishExtended", "Irish", "ga", "", ""},
    {kKeylayout, "Italian-Pro", "Italian (Italy)", "it", "it", ""},
    {kKeylayout, "Jawi-QWERTY", "Malay (Arabic)", "ms", "", "arab"},
    {kKeylayout, "Kannada", "Kannada", "kn", "", ""},
    {kKeylayout, "Kannada-QWERTY", "Kannada", "kn", "", ""},
    {kKeylayout, "Kazakh", "Kazakh", "kk", "", ""},
    {kKeylayout, "Khmer", "Khmer", "km", "", ""},
    {kKeylayout, "Konkani", "Konkani", "kok", "", ""},
    {kKeylayout, "Kurdish-Kurmanji", "Kurdish", "ku", "", ""},
    {kKeylayout, "Kurdish-Sorani", "Central Kurdish", "ckb", "", ""},
    {kKeylayout, "Kyrgyz-Cyrillic", "Kyrgyz", "ky", "", ""},
    {kKeylayout, "Lao", "Lao", "lo", "", ""},
    {kKeylayout, "Latvian", "Latvian (Latvia)", "lv", "lv", ""},
    {kKeylayout, "Lithuanian", "Lithuanian (Lithuania)", "lt", "lt", ""},
    {kKeylayout, "Macedonian", "Macedonian", "mk", "", ""},
    {kKeylayout, "Maithili", "Maithili", "mai", "", ""},
    {kKeylayout, "Malayalam", "Malayalam", "ml", "", ""},
    {kKeylayout, "Malayalam-QWERTY", "Malayalam", "ml", "", ""},
    {kKeylayout, "Maltese", "Maltese", "mt", "", ""},
    {kKeylayout, "Manipuri-Bengali", "Manipuri", "mni", "", ""},
    {kKeylayout, "Manipuri-MeeteiMayek", "Manipuri (Meitei Mayek)", "mni", "", "mtei"},
    {kKeylayout, "Maori", "Māori", "mi", "", ""},
    {kKeylayout, "Marathi", "Marathi", "mr", "", ""},
    {kKeylayout, "Mongolian-Cyrillic", "Mongolian", "mn", "", ""},
    {kKeylayout, "Myanmar", "Burmese", "my", "", ""},
    {kKeylayout, "Myanmar-QWERTY", "Burmese", "my", "", ""},
    {kKeylayout, "Nepali", "Nepali", "ne", "", ""},
    {kKeylayout, "Nepali-IS16350", "Nepali", "ne", "", ""},
    {kKeylayout, "Norwegian", "Norwegian Bokmål (Norway)", "nb", "no", ""},
    {kKeylayout, "Oriya", "Odia", "or", "", ""},
    {kKeylayout, "Oriya-QWERTY", "Odia", "or", "", ""},
    {kKeylayout, "Persian", "Persian", "fa", "", ""},
    {kKeylayout, "Persian-ISIRI2901", "Persian", "fa", "", ""},
    {kKeylayout, "Persian-QWERTY", "Persian", "fa", "", ""},
    {kKeylayout, "PolishPro", "Polish (Poland)", "pl", "pl", ""},
    {kKeylayout, "Portuguese", "Portuguese (Portugal)", "pt", "pt", ""},
    {kKeylayout, "Romanian", "Romanian (Romania)", "ro", "ro", ""},
    {kKeylayout, "Russian", "Russian", "ru", "", ""},
    {kKeylayout, "Sami-PC", "Northern Sami", "se", "", ""},
    {kKeylayout, "Sanksrit", "Sanskrit", "sa", "", ""},
    {kKeylayout, "Santali-Devanagari", "Santali (Devanagari)", "sat", "", "deva"},
    {kKeylayout, "Santali-OlChiki", "Santali (Ol Chiki)", "sat", "", "olck"},
    {kKeylayout, "Serbian", "Serbian", "sr", "", ""},
    {kKeylayout, "Serbian-Latin", "Serbian (Latin)", "sr", "", "latn"},
    {kKeylayout, "Sindhi", "Sindhi", "sd", "", ""},
    {kKeylayout, "Sindhi-Devanagari", "Sindhi (Devanagari)", "sd", "", "deva"},
    {kKeylayout, "Sinhala", "Sinhala", "si", "", ""},
    {kKeylayout, "Sinhala-QWERTY", "Sinhala", "si", "", ""},
    {kKeylayout, "Slovak", "Slovak (Slovakia)", "sk", "sk", ""},
    {kKeylayout, "Slovenian", "Slovenian (Slovenia)", "sl", "si", ""},
    {kKeylayout, "Spanish-ISO", "Spanish (Spain)", "es", "es", ""},
    {kKeylayout, "Swedish-Pro", "Swedish (Sweden)", "sv", "se", ""},
    {kKeylayout, "SwissFrench", "French (Switzerland)", "fr", "ch", ""},
    {kKeylayout, "SwissGerman", "German (Switzerland)", "de", "ch", ""},
    {kKeylayout, "Tajik-Cyrillic", "Tajik", "tg", "", ""},
    {kKeylayout, "Telugu", "Telugu", "te", "", ""},
    {kKeylayout, "Telugu-QWERTY", "Telugu", "te", "", ""},
    {kKeylayout, "Thai", "Thai", "th", "", ""},
    {kKeylayout, "TibetanOtaniUS", "Tibetan", "bo", "", ""},
    {kKeylayout, "Tibetan-QWERTY", "Tibetan", "bo", "", ""},
    {kKeylayout, "Tibetan-Wylie", "Tibetan", "bo", "", ""},
    {kKeylayout, "Tongan", "Tongan", "to", "", ""},
    {kKeylayout, "Turkish-QWERTY-PC", "Turkish (Türkiye)", "tr", "tr", ""},
    {kKeylayout, "Turkish-Standard", "Turkish", "tr", "", ""},
    {kKeylayout, "Turkmen", "Turkmen", "tk", "", ""},
    {kKeylayout, "Ukrainian", "Ukrainian", "uk", "", ""},
    {kKeylayout, "Ukrainian-PC", "Ukrainian", "uk", "", ""},
    {kKeylayout, "Urdu", "Urdu", "ur", "", ""},
    {kKeylayout, "US", "English (United States)", "en", "us", ""},
    {kKeylayout, "Uyghur", "Uyghur", "ug", "", ""},
    {kKeylayout, "Uzbek-Cyrillic", "Uzbek", "uz", "", ""},
    {kKeylayout, "Welsh", "Welsh", "cy", "", ""},
    {kInputMethod, "Ainu", "Ainu", "ain", "", ""},
    {kKotoeri, "KanaTyping", "Japanese", "ja", "", ""},
    {kInputMethod, "Korean", "Korean", "ko", "", ""},
    {kKotoeri, "RomajiTyping", "Japanese", "ja", "", ""},
    {kInputMethod, "SCIM", "Chinese", "zh", "", ""},
    {kInputMethod, "TamilIM", "Tamil", "ta", "", ""},
    {kInputMethod, "TCIM", "Chinese", "zh", "", ""},
    {kInputMethod, "TransliterationIM", "Hindi", "hi", "", ""},
    {kInputMethod, "TYIM", "Chinese", "zh", "", ""},
    {kInputMethod, "VietnameseIM", "Vietnamese", "vi", "", ""},
}};

// std::pair has no standard hash, so the map needs this one. Multiplying the first hash by 31
// before the XOR makes the order of the two texts count; without it a pair and its swapped twin
// would collide.
struct LayoutKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view> &k) const noexcept {
    return std::hash<std::string_view>{}(k.first) * 31 ^ std::hash<std::string_view>{}(k.second);
  }
};

using LayoutMap = std::unordered_map<std::pair<std::string_view, std::string_view>, const LayoutRow *, LayoutKeyHash>;

// The index over kLayoutRows, built by the first caller; the language guarantees that concurrent
// first calls build it once. It is deliberately left on the heap without a delete, so lookups made
// while static objects are being destroyed still find it.
const LayoutMap &layout_map() {
  static const LayoutMap *built = [] {
    auto *map = new LayoutMap();
    map->reserve(kLayoutRows.size());
    // emplace keeps an entry already there, so of two rows with the same prefix and layout the
    // earlier would win. The stored pointers stay good because the rows are a constant array with
    // static storage.
    for (const LayoutRow &row : kLayoutRows) map->emplace(std::pair{row.prefix, row.layout}, &row);
    return map;
  }();
  return *built;
}

// True for an empty text as well, which is why the tag parser tests each part for emptiness before
// it calls this.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char c) { return is_lower_ascii(c) || is_upper_ascii(c); }

// Parts that are not valid UTF-8 cannot be case-mapped; they are no
// language (the parsers run on texts the platform or the server supplied).
bool bounded_utf8(std::string_view s) {
  // An empty view may hold a null data pointer, so it is accepted before GLib gets to see it.
  if (s.empty()) return true;
  // The length is tested first, so an oversized text is refused without being scanned. With an
  // explicit length g_utf8_validate also refuses NUL bytes inside the text.
  return s.size() <= kMaxLanguageText && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

}  // namespace

std::string to_capitalized(std::string_view text) {
  if (text.empty()) return {};
  // The step to the next character below trusts the lead byte and could run past the end of
  // malformed text, so such text is returned unchanged.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  const char *next = g_utf8_next_char(text.data());
  std::size_t first = static_cast<std::size_t>(next - text.data());
  // The two pieces are joined rather than overwritten in place, because an upper-case mapping can
  // take a different number of bytes than the original character.
  return zul::invariant_utf8_upper(text.substr(0, first)) + std::string(text.substr(first));
}

// Writes the form parse_language_tag reads. The stored parts are lower case, so "sr", "rs", "latn"
// becomes "sr-RS_Latn", and "mni" with only the script "mtei" becomes "mni_Mtei".
std::string KeyboardLanguage::language_tag() const {
  std::string out = language_code;
  if (!country_code.empty()) out += "-" + zul::invariant_utf8_upper(country_code);
  if (!script_tag.empty()) out += "_" + to_capitalized(script_tag);
  return out;
}

// Accepts one language, then at most one country and one script, in that order. Surplus separators
// need no check of their own: they end up inside a part and fail its letter test. Digits fail too,
// so "es-419" is no language here, while parse_locale_name takes it.
std::optional<KeyboardLanguage> KeyboardLanguage::parse_language_tag(std::string_view name, std::string_view tag) {
  if (!bounded_utf8(name) || !bounded_utf8(tag)) return std::nullopt;
  auto dash = tag.find('-');
  auto underscore = tag.find('_');
  // Without a dash the language ends at the underscore, or at the end of the text when that is
  // missing too, since substr accepts npos as a length. With a dash it runs up to the dash, so in
  // "sr_Latn-RS" the part is "sr_Latn" and the next test refuses it.
  std::string_view language = tag.substr(0, dash != std::string_view::npos ? dash : underscore);
  if (language.empty() || !all_of(language, is_lower_ascii)) return std::nullopt;
  std::string_view country, script;
  if (dash != std::string_view::npos) {
    if (underscore != std::string_view::npos && underscore < dash) return std::nullopt;
    // For "sr-RS_Latn" the dash is at 2 and the underscore at 5, so the country starts at 3 and
    // has 5 - 2 - 1 = 2 characters.
    std::size_t end = underscore == std::string_view::npos ? tag.size() : underscore;
    country = tag.substr(dash + 1, end - dash - 1);
    // An empty country is refused explicitly, so "en-" does not pass as plain "en".
    if (country.empty() || !all_of(country, is_upper_ascii)) return std::nullopt;
  }
  if (underscore != std::string_view::npos) {
    // The script takes everything after the first underscore; a second underscore or a later dash
    // stays in it and is refused as no letter.
    script = tag.substr(underscore + 1);
    if (script.empty() || !all_of(script, is_ascii_letter)) return std::nullopt;
  }
  // Either case is allowed in the script, so lowering it here is what makes "sr_Latn" and
  // "sr_LATN" compare equal. The name is kept as given.
  return KeyboardLanguage{std::string(name), zul::ascii_lower(language), zul::ascii_lower(country), zul::ascii_lower(script)};
}

// Goes through the parts from left to right and gives each to the first free field whose case
// fits. "zh_Hant_TW" yields language "zh", script "hant" and country "tw", although the script
// comes before the country. Parts left over once all fields are taken are ignored.
std::optional<KeyboardLanguage> KeyboardLanguage::parse_locale_name(std::string_view name, std::string_view locale) {
  if (!bounded_utf8(name) || !bounded_utf8(locale)) return std::nullopt;
  std::optional<std::string> language, country, script;
  std::size_t start = 0;
  // A start equal to the size is still allowed, since it is a valid position for substr and gives
  // an empty last part. After the last part start is size + 1, which ends the loop.
  while (start <= locale.size()) {
    std::size_t end = locale.find_first_of("_-", start);
    if (end == std::string_view::npos) end = locale.size();
    std::string_view part = locale.substr(start, end - start);
    // Moves on before the empty-part test; otherwise the continue below would repeat the same
    // position for ever.
    start = end + 1;
    if (part.empty()) continue;
    // A part counts as lower case when lowering leaves it unchanged. Text without case, such as
    // digits, passes this test and the upper-case one, so the order of the branches decides: in
    // "es_419" the language is already taken and "419" becomes the country.
    if (!language && zul::invariant_utf8_lower(part) == part) {
      language = std::string(part);
    } else if (!country && zul::invariant_utf8_upper(part) == part) {
      country = zul::invariant_utf8_lower(part);
    } else if (!script) {
      // Takes mixed-case parts and also any part whose own field is already filled: in
      // "en_US_POSIX" the country is "us" by then, so "posix" becomes the script.
      script = zul::invariant_utf8_lower(part);
    }
  }
  // Country and script alone are not enough: "US" fills only the country and gives no language.
  if (!language) return std::nullopt;
  return KeyboardLanguage{std::string(name), std::move(*language), country.value_or(""), script.value_or("")};
}

// Looks the pair up in the shared index and copies the row into strings the caller owns. There is
// no fallback to a similar name, so "abc" does not find "ABC".
std::optional<KeyboardLanguage> KeyboardLanguage::from_keyboard_layout(std::string_view prefix,
                                                                        std::string_view layout_name) {
  // Bounds the work of hashing, since both texts may come from outside.
  if (prefix.size() > kMaxLanguageText || layout_name.size() > kMaxLanguageText) return std::nullopt;
  const LayoutMap &map = layout_map();
  auto it = map.find(std::pair{prefix, layout_name});
  if (it == map.end()) return std::nullopt;
  const LayoutRow &row = *it->second;
  return KeyboardLanguage{std::string(row.name), std::string(row.language), std::string(row.country),
                          std::string(row.script)};
}

// "com.apple.keylayout.ABC" becomes the prefix "com.apple.keylayout" and the layout "ABC". A
// further component changes the prefix: "com.apple.inputmethod.SCIM.ITABC" is looked up under
// "com.apple.inputmethod.SCIM", which no row has, and gives none.
std::optional<KeyboardLanguage> KeyboardLanguage::from_input_source_id(std::string_view id) {
  auto dot = id.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return from_keyboard_layout(id.substr(0, dot), id.substr(dot + 1));
}

// Counts the entries of the index, so rows sharing a prefix and layout would count once. The first
// call may have to build the index.
std::size_t layout_table_size() noexcept { return layout_map().size(); }

constexpr auto kKeyboardTypeTexts = zul::enum_texts<KeyboardType>({
    {KeyboardType::UnknownPlatform, "Unknown (unsupported platform)"},
    {KeyboardType::Unknown, "Unknown"},
    {KeyboardType::Ansi, "ANSI"},
    {KeyboardType::Iso, "ISO"},
    {KeyboardType::Jis, "JIS"},
    {KeyboardType::Ks, "KS"},
    {KeyboardType::Abnt, "ABNT"},
});
// The bounds are the first and the last enumerator; one added after Abnt needs a text above and a
// new upper bound here.
static_assert(kKeyboardTypeTexts.covers(KeyboardType::UnknownPlatform, KeyboardType::Abnt));

std::string_view keyboard_type_text(KeyboardType type) noexcept { return kKeyboardTypeTexts.text(type, "Unknown"); }

// Each byte gives one to four characters, so with the quotes the result has 6 to 18. The code
// 0x00000041 comes out as "\x00\x00\x00A" in quotes.
std::string escaped_four_char_code(std::uint32_t code) {
  std::string out = "\"";
  // Goes from the most significant byte down, the order in which the four characters read. The
  // counter must be signed, as it ends the loop at -8.
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
    switch (byte) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      default:
        // Printable ASCII including the blank is copied, so "ISO " keeps its last character
        // visible. Quotes and the backslash are printable too, but the cases above have already
        // escaped them.
        if (byte >= 0x20 && byte < 0x7F)
          out += static_cast<char>(byte);
        else
          out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out + "\"";
}

// Compares the code with the four known texts. Ks, Abnt and UnknownPlatform are never returned
// from here.
KeyboardType keyboard_type(std::uint32_t code) {
  // The array reference of five accepts just literals of four characters plus the NUL, so a
  // forgotten blank in "ISO " or "JIS " does not compile.
  auto is = [code](const char (&text)[5]) {
    // Each character goes through an 8-bit unsigned type before it is widened, so none can be
    // sign-extended into the higher bytes. "ANSI" packs to 0x414E5349.
    std::uint32_t v = (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
                      (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
    return v == code;
  };
  if (is("????")) return KeyboardType::Unknown;
  if (is("ANSI")) return KeyboardType::Ansi;
  if (is("ISO ")) return KeyboardType::Iso;
  if (is("JIS ")) return KeyboardType::Jis;
  ZUL_LOG_WARN(kKeyboardTarget, "Unknown FourCharCode for layout type: {}", escaped_four_char_code(code));
  return KeyboardType::Unknown;
}

}  // namespace zul::input::keys
