// The account's end-to-end encryption as the service sees it: the wrapped
// key that its clients made (kept as sent, never read beyond its first
// word), the drop of the versions stored before encryption, and the rule
// that an encrypted account takes only encrypted uploads. The service
// never has the data key, the password-derived key or the recovery code.
#pragma once

#include <optional>
#include <string>

#include "server/base/spool.hpp"
#include "server/http/reply.hpp"
#include "server/service/accounts.hpp"
#include "server/service/context.hpp"

namespace server {

// GET on "/accounts/encryption/key": the wrapped key with its revision as
// ETag "N"; 404 when the account has none.
Reply fetchWrappedKey(Context& context, const Session& session);
// PUT on "/accounts/encryption/key": the first key with If-None-Match: *,
// a re-wrap with If-Match "N"; 428 without either, 412 when the condition
// does not hold.
Reply storeWrappedKey(Context& context, const Session& session, const std::string& body,
                      const std::optional<std::string>& ifMatch, const std::optional<std::string>& ifNoneMatch);
// DELETE on "/accounts/encryption/plaintext": {"dropped":N,"kept":M}.
Reply dropPlaintext(Context& context, const Session& session);

// The refusal (409, with "Vorly-Encryption: required") of an upload to an
// account that has an encryption key, when its content is not encrypted or
// its default path (given for new files) is not sealed; nullopt otherwise.
std::optional<Reply> refuseUnencrypted(Context& context, const Session& session, const Spool& content,
                                       const std::optional<std::string>& defaultPath);

}  // namespace server
