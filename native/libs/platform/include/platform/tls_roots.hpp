// The root certificates the machine trusts for TLS server authentication
// (on Windows the current user's "ROOT" store).
#pragma once

#include <string>

namespace platform {

// PEM text of every trusted root that is valid now and usable for server
// authentication. SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (folders
// separated by ':') replace the system store when either is set. Empty text
// when there are none.
std::string trusted_tls_roots_pem();

}  // namespace platform
