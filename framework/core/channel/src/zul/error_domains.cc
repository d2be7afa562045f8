// The error domains of the client's public C interface.
#include <zul/zul-channel-enums.h>

extern "C" {
G_DEFINE_QUARK(zul-protocol-error-quark, zul_protocol_error)
G_DEFINE_QUARK(zul-connection-close-error-quark, zul_connection_close_error)
G_DEFINE_QUARK(zul-external-protocol-error-quark, zul_external_protocol_error)
G_DEFINE_QUARK(zul-frame-buffer-reader-error-quark, zul_frame_buffer_reader_error)
G_DEFINE_QUARK(zul-display-layout-manager-error-quark, zul_display_layout_manager_error)
G_DEFINE_QUARK(zul-display-encoder-error-quark, zul_display_encoder_error)
G_DEFINE_QUARK(zul-auth-token-verifier-error-quark, zul_auth_token_verifier_error)
G_DEFINE_QUARK(zul-auth-token-error-quark, zul_auth_token_error)
G_DEFINE_QUARK(zul-user-credentials-error-quark, zul_user_credentials_error)
G_DEFINE_QUARK(zul-session-error-quark, zul_session_error)
G_DEFINE_QUARK(zul-session-manager-error-quark, zul_session_manager_error)
G_DEFINE_QUARK(zul-http-frontend-service-error-quark, zul_http_frontend_service_error)
G_DEFINE_QUARK(zul-timezone-redirection-error-quark, zul_timezone_redirection_error)
}
