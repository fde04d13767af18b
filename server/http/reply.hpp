// What a request handler answers, apart from the HTTP library: a status, a
// body and the headers of our own. Every refusal is a short plain-text
// sentence for the user; the client shows it after its own words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "server/base/spool.hpp"

namespace server {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body instead of `body`: a file's content, sent from the
  // spool in pieces.
  std::shared_ptr<const Spool> content;
  // When set, what fills `content` while it is sent: the transport runs it
  // on the pool once the answer has begun.
  std::function<void()> fill;
  // When set, work that the answer must not wait for, and whose time must
  // not show in it: the transport runs it on the pool once the answer is on
  // its way.
  std::function<void()> afterAnswer;
};

inline Reply success(std::string body = {}) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

inline Reply refusal(int status, std::string sentence) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(sentence);
  return reply;
}

// Every sentence the service sends, in one place.
namespace message {
inline constexpr const char* kNotLoggedIn =
    "You are not logged in, or your session has ended. Please run 'vorly login'.";
inline constexpr const char* kAccountsBody = "Please send a JSON object with an email and a password.";
inline constexpr const char* kChangeBody = "Please send a JSON object with currentPassword and password.";
inline constexpr const char* kResetBody = "Please send a JSON object with a password and a token.";
inline constexpr const char* kInvalidEmail = "Please give a valid email address.";
inline constexpr const char* kShortPassword = "The password must be at least 8 characters long.";
inline constexpr const char* kAccountExists = "An account with this email address already exists.";
inline constexpr const char* kWrongLogin = "Wrong email or password.";
inline constexpr const char* kWrongCurrentPassword = "The current password is not correct.";
inline constexpr const char* kBadResetToken =
    "This reset token is not valid: it is wrong, used up or older than one hour. "
    "Please ask for a new one with 'vorly reset-password'.";
inline std::string tooManyAttempts(long minutes) {
  return "Too many attempts. Please wait " + std::to_string(minutes) +
         (minutes == 1 ? " minute" : " minutes") + " and try again.";
}
inline constexpr const char* kHashingBusy =
    "The service is busy. Please try again in a few seconds.";
inline constexpr const char* kRegistrationClosed =
    "Registration is closed on this service. Ask its operator for an account.";
inline constexpr const char* kNoRoom = "The service has no room to store this. Please try again later.";
inline std::string tooManyFiles(std::size_t maxFiles) {
  return "This account may hold at most " + std::to_string(maxFiles) +
         (maxFiles == 1 ? " file" : " files") + ". Please remove one with 'vorly rm' first.";
}
// The size in the largest binary unit that states it exactly.
inline std::string byteSize(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}
inline std::string tooManyBytes(std::uint64_t maxBytes) {
  return "This account may hold at most " + byteSize(maxBytes) +
         " of files. Please remove some with 'vorly rm' first.";
}
inline constexpr const char* kFileExists =
    "A file with this key already exists. Use 'vorly push' to change it.";
inline constexpr const char* kNoSuchFile = "No file with this key.";
inline constexpr const char* kNoSuchVersion = "No such version of this file.";
inline constexpr const char* kChangedElsewhere = "This file was changed elsewhere since you last synced it.";
inline constexpr const char* kBadFileMode =
    "The File-Mode header must be octal permission bits, such as 0600.";
inline constexpr const char* kKeyLength = "The key must be 1 to 255 bytes long.";
inline constexpr const char* kKeyUtf8 = "The key must be valid UTF-8 text.";
inline constexpr const char* kKeyControl = "The key must not contain control characters.";
inline constexpr const char* kKeySpace = "The key must not begin or end with white space.";
inline constexpr const char* kKeyEncoding = "The key in the request's path is not correctly percent-encoded.";
inline constexpr const char* kNoWrappedKey = "This account has no encryption key: its files are not encrypted.";
inline constexpr const char* kWrappedKeyBody =
    "Please send the wrapped key: at most 4096 bytes of text beginning with \"vorly-wrapped-key \".";
inline constexpr const char* kWrappedKeyCondition =
    "Please send If-None-Match: * for the account's first encryption key, or If-Match with the revision "
    "it replaces.";
inline constexpr const char* kWrappedKeyChanged =
    "The account's encryption key was changed elsewhere meanwhile; nothing was changed.";
inline constexpr const char* kEncryptionRequired =
    "This account's files are encrypted: they must be uploaded encrypted, by a vorly that knows "
    "encryption. Nothing was stored.";
inline constexpr const char* kEncryptionOff =
    "This account's encryption was turned off: its files must be uploaded unencrypted. Nothing was stored.";
inline constexpr const char* kWrappedKeyRemoval =
    "Please send If-Match with the revision of the encryption key to remove.";
inline constexpr const char* kStillEncrypted =
    "Some of this account's files are still encrypted: upload them unencrypted first. The key was kept.";
inline constexpr const char* kNoSuchRequest = "This service has no such request.";
inline constexpr const char* kLengthRequired =
    "The request must state the length of its body in a Content-Length header.";
inline constexpr const char* kJsonTooLarge =
    "The request is too large: this service accepts at most 64 KiB.";
inline constexpr const char* kUnreadableRequest = "The request could not be read.";
inline constexpr const char* kServiceFailed =
    "The service could not complete the request. Please try again later.";
inline constexpr const char* kStoreUnavailable = "The service cannot reach its store.";
inline constexpr const char* kRequestFailed = "The request failed.";
// Refusals of the transport, made from the head of a request.
inline constexpr const char* kHeadTooLarge =
    "The request's header is too large: this service accepts at most 64 KiB and 100 header fields.";
inline constexpr const char* kEncodedBody =
    "The request's body must be sent as it is, without a Content-Encoding.";
inline constexpr const char* kUnknownExpectation =
    "The request expects something this service does not offer: only \"Expect: 100-continue\" is known.";
inline constexpr const char* kBusy = "The service is busy. Please try again in a moment.";
inline std::string bodyTooSlow(std::uint64_t bytesPerSecond) {
  return "The request's body came too slowly: this service needs at least " + byteSize(bytesPerSecond) +
         " a second.";
}
}  // namespace message

// The 500 answer to a request the store or the system failed, with the
// reason logged for the operator and not shown to the caller; 503 when the
// store refuses writes for now (its database file is not at its path).
Reply serviceFailed(const Error& error);
// The answer to an upload whose body could not be spooled: 507 when the
// disk is full, as when the store has no room for it; else serviceFailed.
Reply uploadFailed(const Error& error);

}  // namespace server
