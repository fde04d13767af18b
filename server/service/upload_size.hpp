// How large an upload may be. The limit names the largest file; content a
// client encrypted is larger than its file by the header of the format and
// the tag of every piece (docs/protocol.md, "Encrypted content"), and is
// taken up to the encryption of a file of the limit's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/base/spool.hpp"
#include "server/http/reply.hpp"

namespace server {

// The size of the encryption of a file of `fileSize` bytes; the largest
// number when it has none.
std::uint64_t encryptedUploadSize(std::uint64_t fileSize);

// Whether the content begins as encrypted content does.
bool beginsEncrypted(const Spool& content);

// The 413 of an upload whose file is over `largestFile` bytes, as the head's
// check answers it; nullopt when it fits.
std::optional<Reply> uploadTooLarge(const Spool& content, std::size_t largestFile);

}  // namespace server
