// A self-signed TLS certificate for local use: made with OpenSSL for the
// names "localhost" and 127.0.0.1, written as PEM files.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace server {

// Writes a new key (mode 0600) and a certificate valid for ten years, both
// PEM, each whole through a temporary file that is flushed and renamed over
// the old one: a crash leaves the old file or the new, never a part.
Status writeSelfSignedCertificate(const std::string& certificatePath, const std::string& keyPath);

}  // namespace server
