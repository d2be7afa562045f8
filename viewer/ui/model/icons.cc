#include "ui/model/icons.hpp"

#include <array>
#include <utility>

namespace zul::viewer::ui {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kIconTable{{
    {"doc.on.doc", "edit-copy-symbolic"},
    {"doc.on.clipboard", "edit-paste-symbolic"},
    {"chevron.left", "go-previous-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"xmark.diamond.fill", "dialog-error-symbolic"},
    {"xmark.circle.fill", "window-close-symbolic"},
    {"xmark.circle", "window-close-symbolic"},
    {"exclamationmark.circle.fill", "dialog-warning-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"info.circle.fill", "dialog-information-symbolic"},
    {"person.crop.circle", "avatar-default-symbolic"},
    {"link", "insert-link-symbolic"},
    {"folder", "folder-symbolic"},
    {"checkmark.circle", "emblem-ok-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"pin", "view-pin-symbolic"},
    {"pin.slash", "window-new-symbolic"},
    {"xmark.diamond", "dialog-error-symbolic"},
    // The banners' symbols.
    {"exclamationmark.circle", "dialog-warning-symbolic"},
    {"network.slash", "network-offline-symbolic"},
    {"person.badge.plus", "contact-new-symbolic"},
    {"person.badge.minus", "avatar-default-symbolic"},
    {"clock", "preferences-system-time-symbolic"},
    {"computermouse", "input-mouse-symbolic"},
    {"keyboard", "input-keyboard-symbolic"},
    // The file-storage window's items, by kind.
    {"folder.fill", "folder-symbolic"},
    {"doc.fill", "text-x-generic-symbolic"},
    {"doc.text.fill", "text-x-generic-symbolic"},
    {"doc.richtext.fill", "x-office-document-symbolic"},
    {"tablecells.fill", "x-office-spreadsheet-symbolic"},
    {"rectangle.fill.on.rectangle.fill", "x-office-presentation-symbolic"},
    {"photo.fill", "image-x-generic-symbolic"},
    {"film.fill", "video-x-generic-symbolic"},
    {"music.note", "audio-x-generic-symbolic"},
    {"doc.zipper", "package-x-generic-symbolic"},
    {"terminal.fill", "utilities-terminal-symbolic"},
    {"chevron.left.forwardslash.chevron.right", "text-x-generic-symbolic"},
    {"opticaldiscstorage.fill", "media-optical-symbolic"},
    {"app.fill", "application-x-executable-symbolic"},
}};

}  // namespace

bool has_icon(std::string_view symbol) {
  for (const auto &[name, icon] : kIconTable)
    if (name == symbol) return true;
  return false;
}

std::vector<std::string> icon_symbols() {
  std::vector<std::string> out;
  for (const auto &[name, icon] : kIconTable) out.emplace_back(name);
  return out;
}

std::string icon_name(std::string_view symbol) {
  for (const auto &[name, icon] : kIconTable)
    if (name == symbol) return std::string(icon);
  return "image-missing";
}

}  // namespace zul::viewer::ui
