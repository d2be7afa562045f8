// zulwebrtcredirextension: started by the extension host for a connection,
// it asks for the virtual channel "webrtc-signaling" and bridges it to the
// WebRTC page in a hidden web view. Standard input and output carry the
// extension protocol; the log goes to its own file.
#include "webkit_webview.hpp"
#include "webrtc_main_flow.hpp"

int main() {
  auto app = zul::webrtc::ZULWKApp::create();
  if (!app) return 1;
  zul::webrtc::ExtensionOptions options;
  const int status = zul::webrtc::run_extension(*app, options);
  app.reset();
  return status;
}
