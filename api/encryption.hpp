// The account's encryption as this machine sees it: the data key it holds
// (the file data-key in the state folder, mode 0600; never in the registry,
// never sent), the wrapped key that the service keeps, and unlocking that
// with the account password, asked at most once per run. A machine that
// holds no key and meets no encrypted content sends nothing of this.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/data_key.hpp"
#include "crypto/wrapped_key.hpp"
#include "platform/error.hpp"

namespace api {

// The key this machine holds, or nullopt.
std::optional<crypto::DataKey> heldDataKey();
// Keeps the key in the state folder, replacing any other.
Status holdDataKey(const crypto::DataKey& key);
// Drops the key this machine holds: encryption was turned off.
Status forgetDataKey();
// After an upload refused with "Vorly-Encryption: off": when the service
// has indeed no wrapped key any more, drops the held key so that this
// machine sends plaintext from now on, and says so (true). A refusal that
// the key's absence does not confirm changes nothing.
bool learnEncryptionOff(const std::string& token);

// The wrapped key as the service keeps it, with its revision (the ETag).
struct AccountWrappedKey {
  crypto::WrappedKey key;
  std::string etag;
};

// nullopt: the account has none. A text that is no wrapped key is an error.
Result<std::optional<AccountWrappedKey>> fetchWrappedKey(const std::string& token);
// Stores it: the first one when `etag` is empty (If-None-Match: *), else a
// re-wrap of the revision `etag` (If-Match). Gives the new revision.
Result<std::string> storeWrappedKey(const std::string& token, const crypto::WrappedKey& key,
                                    const std::string& etag);

// The password for this run, when a front end read it already; otherwise
// the first unlock asks for it ("Enter Password: ").
void setRunPassword(const std::string& password);
// The run's password: the one set, or asked now (hidden on a terminal, a
// line of standard input otherwise), then kept for the run.
std::string runPassword();

// The data key for content under `keyIdHex` (any key when empty): the held
// one when it is that key; otherwise the account's wrapped key unlocked
// with the run's password, checked, and held from then on. A wrong password
// writes nothing and says both ways out.
Result<crypto::DataKey> dataKeyFor(const std::string& token, const std::string& keyIdHex);

// The account's wrapped key unlocked with `password`; nothing kept.
Result<crypto::DataKey> unlockWithPassword(const AccountWrappedKey& wrapped, const std::string& password);

// After a login or a password change with `password`: when this machine
// holds the account's key and the wrapped key no longer opens with the
// password (it was reset elsewhere), wraps it anew under it. Sends nothing
// when this machine holds no key. Failures are not the command's.
void rewrapForPassword(const std::string& token, const std::string& password);

// What SHA-256 digests of encrypted content stand for: the digest of the
// plaintext, remembered in the state folder (file "digests") whenever this
// machine encrypts or decrypts content, so that status and sync compare
// plaintexts without fetching content again.
// While a StateBatch is alive, what it learns is written once, at its commit.
void rememberPlainDigest(const std::string& cipherSha256, const std::string& plainSha256);
// Many pairs (cipher, plain) at once, in one write of the file.
void rememberPlainDigests(const std::vector<std::pair<std::string, std::string>>& pairs);
std::optional<std::string> plainDigestOf(const std::string& cipherSha256);

}  // namespace api
