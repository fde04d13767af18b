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
                      const std::optional<std::string>& ifMatch,
                      const std::optional<std::string>& ifNoneMatch);
// DELETE on "/accounts/encryption/plaintext": {"dropped":N,"kept":M}.
Reply dropPlaintext(Context& context, const Session& session);
// DELETE on "/accounts/encryption/key" with If-Match "N": the key removed
// with the encrypted kept versions, {"dropped":N}; 428 without If-Match,
// 412 when the revision is another, 409 (with "Vorly-Encryption: required")
// while a current content or default path is still encrypted.
Reply removeWrappedKey(Context& context, const Session& session, const std::optional<std::string>& ifMatch);

// What an upload holds, for the store to judge against the account's key:
// encrypted content with a sealed default path (or none given, as a
// replacement may), plaintext, plaintext sent with "Vorly-Encryption: off"
// (the turning off, which uploads the plaintext before the key goes), or
// the two mixed.
ContentForm uploadForm(const Spool& content, const std::optional<std::string>& defaultPath,
                       const std::optional<std::string>& encryptionHeader);
// The refusal of an upload that the account's encryption does not take:
// 409 with "Vorly-Encryption: required" when the account has a key, 409
// with "Vorly-Encryption: off" when it has none, so that a machine that
// still holds a key learns that encryption was turned off. nullopt for
// any other outcome.
std::optional<Reply> encryptionRefusal(Outcome outcome);

}  // namespace server
