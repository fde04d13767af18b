// Sending a file's content to the account as it is read: encrypted, with a
// sealed default path, when this machine holds the account's key; as it is
// otherwise. Shared by add, push and the sync of tracked folders.
#pragma once

#include <optional>
#include <string>

#include "api/api.hpp"
#include "platform/error.hpp"
#include "platform/local_files.hpp"

namespace api {

// What an upload sent: the plaintext's digest, and the ciphertext's when it
// went encrypted.
struct Sent {
  std::string plainSha256;
  std::optional<std::string> cipherSha256;
  std::optional<std::string> generation;  // as the answer gives it
};

// Sends the file at `path`: encrypted, with a sealed default path, when this
// machine holds the account's key; as it is otherwise, exactly as on an
// account that never turned encryption on. A plain upload that the service
// refuses because the account is encrypted is sent again encrypted, once
// the key is unlocked. The caller checks file.failed() first.
Result<Sent> sendFile(const std::string& token, const std::string& method, const std::string& endpoint,
                      Headers headers, const std::string& key, SizedFile& file, const std::string& path,
                      const std::optional<std::string>& defaultPath);

}  // namespace api
