// The C interface's feature commands (file storage, printed files, USB
// enrolment, handler registrations, security keys): each converts the
// viewer's values, wraps its handlers so that they run on the main queue,
// and posts one feature command.
#include <zul/cocoa/connection_proxy.hpp>

#include <zul/cocoa/feature_commands.hpp>
#include <zul/log.hpp>

#include "proxy/proxy_use.hpp"

using namespace zul::cocoa;
using zul::cocoa::proxy_detail::ProxyUse;
using zul::cocoa::proxy_detail::proxy_post_command;
using zul::cocoa::proxy_detail::proxy_required_text;

namespace {

// The viewer's completion of an error or nothing, on the main queue.
feature::Completion features_on_main(std::function<void(std::optional<ObjcError>)> block) {
  return [block](const GError *error) {
    std::optional<ObjcError> e;
    if (error != nullptr) e = ObjcError::from_glib_error(error);
    dispatch_to_main([block, e = std::move(e)] { block(e); });
  };
}

feature::Progress features_progress_on_main(std::function<void(std::uint64_t, std::uint64_t)> block) {
  if (!block) return {};
  return [block](std::uint64_t a, std::uint64_t b) { dispatch_to_main([block, a, b] { block(a, b); }); };
}

template <class... A>
std::function<void(A...)> features_handler_on_main(std::function<void(A...)> block) {
  require_block(static_cast<bool>(block));
  return [block](A... args) { dispatch_to_main([block, args...] { block(args...); }); };
}

// A handler registration: one feature's command that connects it.
template <FeatureCommandType C>
void features_register(ZulCocoaConnectionProxyHandle *h, C registration, const char *warning) {
  proxy_post_command(*ProxyUse(h), message::Feature{std::move(registration)}, warning);
}

}  // namespace

void zul_cocoa_connection_proxy_send_list_folder_command(
    ZulCocoaConnectionProxyHandle *h, const char *path,
    std::function<void(std::optional<ObjcError>, std::optional<std::vector<feature::RemoteFile>>)> block) {
  ProxyUse use(h);
  require_block(static_cast<bool>(block));
  feature::ListFolder c{string_from_cstring(path), [block](const GError *error, std::vector<feature::RemoteFile> list) {
                          std::optional<ObjcError> e;
                          std::optional<std::vector<feature::RemoteFile>> entries;
                          if (error != nullptr) e = ObjcError::from_glib_error(error);
                          else entries = std::move(list);
                          dispatch_to_main([block, e = std::move(e), entries = std::move(entries)] { block(e, entries); });
                        }};
  proxy_post_command(*use, message::Feature{std::move(c)},
                    "Unable to send list command: {}");
}

void zul_cocoa_connection_proxy_send_create_folder_command(ZulCocoaConnectionProxyHandle *h, const char *path,
                                                           std::function<void(std::optional<ObjcError>)> block) {
  ProxyUse use(h);
  std::string p = *proxy_required_text(path, "create folder path is null");
  require_block(static_cast<bool>(block));
  proxy_post_command(*use, message::Feature{feature::CreateFolder{p, features_on_main(block)}},
                    "Unable to send create folder command: {}");
}

void zul_cocoa_connection_proxy_send_delete_file_command(ZulCocoaConnectionProxyHandle *h, const char *path,
                                                         int item_type,
                                                         std::function<void(std::optional<ObjcError>)> block) {
  ProxyUse use(h);
  std::string p = *proxy_required_text(path, "delete file path is null");
  require_block(static_cast<bool>(block));
  proxy_post_command(*use, message::Feature{feature::DeleteFile{p, item_type, features_on_main(block)}},
                    "Unable to send delete file command: {}");
}

void zul_cocoa_connection_proxy_send_move_file_command(ZulCocoaConnectionProxyHandle *h, const char *path,
                                                       int item_type, const char *new_path,
                                                       std::function<void(std::optional<ObjcError>)> block) {
  ProxyUse use(h);
  std::string p = *proxy_required_text(path, "file path is null");
  std::string n = *proxy_required_text(new_path, "new file path is null");
  require_block(static_cast<bool>(block));
  proxy_post_command(*use, message::Feature{feature::MoveFile{p, item_type, n, features_on_main(block)}},
                    "Unable to send move file command: {}");
}

void zul_cocoa_connection_proxy_send_download_file_command(
    ZulCocoaConnectionProxyHandle *h, const char *path, int item_type,
    std::function<void(std::optional<ObjcError>, std::optional<std::string>)> block,
    std::function<void(std::uint64_t, std::uint64_t)> progress) {
  ProxyUse use(h);
  std::string p = *proxy_required_text(path, "download file path is null");
  require_block(static_cast<bool>(block));
  require_block(static_cast<bool>(progress));
  feature::DownloadFile c{p, item_type,
                          [block](const GError *error, std::optional<std::string> local) {
                            std::optional<ObjcError> e;
                            if (error != nullptr) e = ObjcError::from_glib_error(error);
                            dispatch_to_main([block, e = std::move(e), local = std::move(local)] { block(e, local); });
                          },
                          features_progress_on_main(progress)};
  proxy_post_command(*use, message::Feature{std::move(c)},
                    "Unable to send download file command: {}");
}

void zul_cocoa_connection_proxy_send_stop_download_file_command(ZulCocoaConnectionProxyHandle *h, const char *path) {
  ProxyUse use(h);
  std::string p = *proxy_required_text(path, "download file path is null");
  proxy_post_command(*use, message::Feature{feature::StopDownload{p}},
                    "Unable to send stop download file command: {}");
}

void zul_cocoa_connection_proxy_send_upload_files_command(ZulCocoaConnectionProxyHandle *h,
                                                          const std::vector<std::optional<std::string>> *files,
                                                          const char *remote_path,
                                                          std::function<void(std::optional<ObjcError>)> block,
                                                          std::function<void(std::uint64_t, std::uint64_t)> progress,
                                                          std::function<void(std::uint32_t)> on_upload_id) {
  ProxyUse use(h);
  std::string remote = *proxy_required_text(remote_path, "file remote_path is null");
  std::vector<std::string> local;
  if (files != nullptr)
    for (const auto &f : *files) local.push_back(*proxy_required_text(f ? f->c_str() : nullptr, "file path is null"));
  require_block(static_cast<bool>(block));
  require_block(static_cast<bool>(progress));
  feature::UploadFiles c{std::move(local), remote, features_on_main(block), features_progress_on_main(progress), {}};
  if (on_upload_id)
    c.on_upload_id = [on_upload_id](std::uint32_t id) { dispatch_to_main([on_upload_id, id] { on_upload_id(id); }); };
  proxy_post_command(*use, message::Feature{std::move(c)},
                    "Unable to send upload files command: {}");
}

void zul_cocoa_connection_proxy_send_stop_upload_files_command(ZulCocoaConnectionProxyHandle *h,
                                                               std::uint32_t upload_id) {
  proxy_post_command(*ProxyUse(h), message::Feature{feature::StopUpload{upload_id}},
                            "Unable to send stop upload files command: {}");
}

void zul_cocoa_connection_proxy_send_retrieve_file_command(
    ZulCocoaConnectionProxyHandle *h, const char *resource_id,
    std::function<void(std::optional<std::string>, std::optional<ObjcError>)> block,
    std::function<void(std::uint64_t, std::uint64_t)> progress) {
  ProxyUse use(h);
  std::string id = *proxy_required_text(resource_id, "resource id is null");
  feature::RetrieveFile c{id, {}, features_progress_on_main(progress)};
  if (block)
    c.done = [block](std::optional<std::string> local, const GError *error) {
      std::optional<ObjcError> e;
      if (error != nullptr) e = ObjcError::from_glib_error(error);
      dispatch_to_main([block, e = std::move(e), local = std::move(local)] { block(local, e); });
    };
  proxy_post_command(*use, message::Feature{std::move(c)},
                    "Unable to send retrieve file command: {}");
}

void zul_cocoa_connection_proxy_send_discard_file_command(ZulCocoaConnectionProxyHandle *h, const char *resource_id,
                                                          std::function<void(std::optional<ObjcError>)> block) {
  ProxyUse use(h);
  std::string id = *proxy_required_text(resource_id, "resource id is null");
  feature::DiscardFile c{id, block ? features_on_main(block) : feature::Completion()};
  proxy_post_command(*use, message::Feature{std::move(c)},
                    "Unable to send discard file command: {}");
}

void zul_cocoa_connection_proxy_send_stop_retrieve_file_command(ZulCocoaConnectionProxyHandle *h,
                                                                const char *resource_id) {
  ProxyUse use(h);
  std::string id = *proxy_required_text(resource_id, "resource id is null");
  proxy_post_command(*use, message::Feature{feature::StopRetrieve{id}},
                     "Unable to send stop retrieve file command: {}");
}

void zul_cocoa_connection_proxy_set_print_dialog_parent(ZulCocoaConnectionProxyHandle *h, GObject *window) {
  ProxyUse use(h);
  std::shared_ptr<GWeakRef> weak;
  if (window != nullptr) {
    weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef *w) {
      g_weak_ref_clear(w);
      delete w;
    });
    g_weak_ref_init(weak.get(), window);
  }
  proxy_post_command(*use, message::Feature{feature::SetPrintDialogParent{std::move(weak)}},
                     "Unable to send the print dialogs' window: {}");
}

void zul_cocoa_connection_proxy_set_usb_auto_share_enrolled(ZulCocoaConnectionProxyHandle *h,
                                                            const char *const *keys) {
  ProxyUse use(h);
  std::vector<std::string> list;
  for (std::size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) list.push_back(*string_from_cstring(keys[i]));
  proxy_post_command(*use, message::Feature{feature::SetUsbAutoShare{std::move(list)}},
                     "Unable to send USB auto-share enrollment: {}");
}

void zul_cocoa_connection_proxy_webauthn_set_selected_credential(ZulCocoaConnectionProxyHandle *h, int index) {
  proxy_post_command(*ProxyUse(h), message::Feature{feature::SelectWebauthnCredential{static_cast<std::uint32_t>(index)}},
                            "Unable to set selected credential: {}");
}

void zul_cocoa_connection_proxy_register_idle_warning_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::optional<std::int64_t>)> block) {
  features_register(h, feature::OnIdleWarning{features_handler_on_main(std::move(block))},
                    "Unable to send register idle warning handler message: {}");
}
void zul_cocoa_connection_proxy_register_channel_trouble_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::string, std::uint32_t, std::string)> block) {
  features_register(h, feature::OnChannelTrouble{features_handler_on_main(std::move(block))},
                    "Unable to send register channel trouble handler message: {}");
}
void zul_cocoa_connection_proxy_register_notices_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::vector<feature::StoreNotice>)> block) {
  features_register(h, feature::OnNotices{features_handler_on_main(std::move(block))},
                    "Unable to send register notices handler message: {}");
}
void zul_cocoa_connection_proxy_remove_notice(ZulCocoaConnectionProxyHandle *h, std::uint64_t id) {
  proxy_post_command(*ProxyUse(h), message::Feature{feature::RemoveNotice{id}}, "Unable to send remove notice message: {}");
}
void zul_cocoa_connection_proxy_register_file_printed_handler(ZulCocoaConnectionProxyHandle *h,
                                                              std::function<void(std::string)> block) {
  features_register(h, feature::OnFilePrinted{features_handler_on_main(std::move(block))},
                    "Unable to send register file printed handler message: {}");
}
void zul_cocoa_connection_proxy_register_timezone_event_handler(ZulCocoaConnectionProxyHandle *h,
                                                                std::function<void(std::string)> block) {
  features_register(h, feature::OnTimezoneEvent{features_handler_on_main(std::move(block))},
                    "Unable to send register timezone event handler message: {}");
}
void zul_cocoa_connection_proxy_register_collaboration_event_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::string, std::uint32_t)> block) {
  features_register(h, feature::OnCollaborationEvent{features_handler_on_main(std::move(block))},
                    "Unable to send register collaboration event handler message: {}");
}
void zul_cocoa_connection_proxy_webauthn_pin_setup_handler(ZulCocoaConnectionProxyHandle *h,
                                                           std::function<void()> block) {
  features_register(h, feature::OnWebauthnPinSetup{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn pin handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_pin_handler(ZulCocoaConnectionProxyHandle *h,
                                                              std::function<void(bool, std::uint64_t)> block) {
  features_register(h, feature::OnWebauthnPin{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn pin handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_touch_handler(ZulCocoaConnectionProxyHandle *h,
                                                                std::function<void(std::uint32_t, std::string)> block) {
  features_register(h, feature::OnWebauthnTouch{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn touch handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_confirmation_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::string, std::string)> block) {
  features_register(h, feature::OnWebauthnConfirmation{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn confirmation handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_complete_request_handler(ZulCocoaConnectionProxyHandle *h,
                                                                           std::function<void()> block) {
  features_register(h, feature::OnWebauthnComplete{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn conmplete request handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_credential_selection_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::vector<std::string>, std::string)> block) {
  features_register(h, feature::OnWebauthnSelection{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn credential selection handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_pin_blocked_handler(ZulCocoaConnectionProxyHandle *h,
                                                                      std::function<void(std::string)> block) {
  features_register(h, feature::OnWebauthnPinBlocked{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn pin blocked handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_timed_out_handler(ZulCocoaConnectionProxyHandle *h,
                                                                    std::function<void(std::string)> block) {
  features_register(h, feature::OnWebauthnTimedOut{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn timed out handler: {}");
}
void zul_cocoa_connection_proxy_webauthn_register_removed_handler(ZulCocoaConnectionProxyHandle *h,
                                                                  std::function<void(std::string)> block) {
  features_register(h, feature::OnWebauthnRemoved{features_handler_on_main(std::move(block))},
                    "Unable to register webauthn key removed handler: {}");
}
