/*
 * Answers requests about an account's wrapped key and sorts uploads by whether they are encrypted.
 * Handlers that take a body or a condition check it before they call the store, then turn the
 * store's error or outcome into a reply. The revision links the calls: fetching or storing a key
 * gives it as the ETag, and a later re-wrap or removal must name it in If-Match. For uploads,
 * uploadForm classifies the content before the store call and encryptionRefusal translates the
 * outcome afterwards.
 */
#include "server/service/encryption_handlers.hpp"

#include <charconv>

#include "platform/text.hpp"
#include "server/service/upload_size.hpp"

namespace server {
namespace {

constexpr std::size_t kMaxWrappedKeyBytes = 4096;
// The closing space is part of the match, so a longer first word is refused.
constexpr std::string_view kWrappedKeyStart = "vorly-wrapped-key ";

bool isWrappedKeyText(const std::string& body) {
  if (body.size() > kMaxWrappedKeyBytes || body.rfind(kWrappedKeyStart, 0) != 0) return false;
  for (char c : body) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned (they
    // exceed 0x7e). Tabs and carriage returns are refused too.
    if (c != '\n' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string revisionTag(std::int64_t revision) { return quotedTag(std::to_string(revision)); }

// The revision that If-Match names: one decimal number in double quotes.
std::optional<std::int64_t> revisionOf(const std::string& tag) {
  // Three characters are the least: two quotes and a digit. A lone quote would otherwise pass as
  // both front and back.
  if (tag.size() < 3 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  std::int64_t revision = 0;
  const char* begin = tag.data() + 1;
  const char* end = tag.data() + tag.size() - 1;
  auto [stop, failure] = std::from_chars(begin, end, revision);
  // "12x" stops early, "-3" parses but is below 1, and a number too big for 64 bits sets failure;
  // each gives nullopt.
  if (failure != std::errc() || stop != end || revision < 1) return std::nullopt;
  return revision;
}

}  // namespace

Reply fetchWrappedKey(Context& context, const Session& session) {
  auto wrapped = context.store.wrappedKey(session.account);
  if (!wrapped.ok()) return serviceFailed(wrapped.error());
  if (!wrapped.value()) return refusal(404, message::kNoWrappedKey);
  Reply reply = success(std::move(wrapped.value()->text));
  reply.headers.emplace_back("ETag", revisionTag(wrapped.value()->revision));
  return reply;
}

Reply storeWrappedKey(Context& context, const Session& session, const std::string& body,
                      const std::optional<std::string>& ifMatch,
                      const std::optional<std::string>& ifNoneMatch) {
  if (!isWrappedKeyText(body)) return refusal(400, message::kWrappedKeyBody);
  // Stays empty for a first key; otherwise holds the revision being replaced.
  std::optional<std::int64_t> expected;
  if (ifMatch && !ifNoneMatch) {
    expected = revisionOf(*ifMatch);
    // A tag that names no revision names none that holds.
    if (!expected) return refusal(412, message::kWrappedKeyChanged);
  } else if (!(ifNoneMatch && *ifNoneMatch == "*" && !ifMatch)) {
    // Also reached when both headers are sent, or when If-None-Match is anything but "*".
    return refusal(428, message::kWrappedKeyCondition);
  }
  std::int64_t revision = 0;
  auto stored = context.store.putWrappedKey(session.account, body, expected, revision);
  if (!stored.ok()) return serviceFailed(stored.error());
  if (stored.value() == Outcome::conflict) return refusal(412, message::kWrappedKeyChanged);
  if (stored.value() == Outcome::noRoom) return refusal(507, message::kNoRoom);
  Reply reply = success();
  reply.headers.emplace_back("ETag", revisionTag(revision));
  return reply;
}

Reply dropPlaintext(Context& context, const Session& session) {
  auto wrapped = context.store.wrappedKey(session.account);
  if (!wrapped.ok()) return serviceFailed(wrapped.error());
  // Only an account whose clients encrypt has anything to drop for them.
  if (!wrapped.value()) return refusal(404, message::kNoWrappedKey);
  auto dropped = context.store.dropPlaintextVersions(session.account);
  if (!dropped.ok()) return serviceFailed(dropped.error());
  Reply reply = success("{\"dropped\":" + std::to_string(dropped.value().dropped) +
                        ",\"kept\":" + std::to_string(dropped.value().kept) + "}");
  reply.contentType = "application/json";
  return reply;
}

Reply removeWrappedKey(Context& context, const Session& session, const std::optional<std::string>& ifMatch) {
  if (!ifMatch) return refusal(428, message::kWrappedKeyRemoval);
  std::optional<std::int64_t> expected = revisionOf(*ifMatch);
  if (!expected) return refusal(412, message::kWrappedKeyChanged);
  KeyRemoval removal;
  auto removed = context.store.removeWrappedKey(session.account, *expected, removal);
  if (!removed.ok()) return serviceFailed(removed.error());
  if (removed.value() == Outcome::missing) return refusal(404, message::kNoWrappedKey);
  // A conflict has two causes, told apart by the count in removal: above zero means encrypted data
  // remains (409), while zero falls through to the 412 below.
  if (removed.value() == Outcome::conflict && removal.stillEncrypted > 0) {
    Reply refused = refusal(409, message::kStillEncrypted);
    refused.headers.emplace_back("Vorly-Encryption", "required");
    return refused;
  }
  if (removed.value() != Outcome::done) return refusal(412, message::kWrappedKeyChanged);
  Reply reply = success("{\"dropped\":" + std::to_string(removal.dropped) + "}");
  reply.contentType = "application/json";
  return reply;
}

ContentForm uploadForm(const Spool& content, const std::optional<std::string>& defaultPath,
                       const std::optional<std::string>& encryptionHeader) {
  bool encryptedContent = beginsEncrypted(content);
  bool sealedPath = defaultPath && defaultPath->rfind(kSealedPathStart, 0) == 0;
  // Encrypted content with a readable default path is mismatched, as is plaintext with a sealed
  // one.
  if (encryptedContent) return !defaultPath || sealedPath ? ContentForm::encrypted : ContentForm::mismatched;
  if (sealedPath) return ContentForm::mismatched;
  // A missing header compares unequal to "off", so it counts as ordinary plaintext.
  return encryptionHeader == "off" ? ContentForm::plaintextOnPurpose : ContentForm::plaintext;
}

std::optional<Reply> encryptionRefusal(Outcome outcome) {
  // Other outcomes give nullopt, so addFile and replaceFile go on to their next check.
  if (outcome != Outcome::encryptionRequired && outcome != Outcome::encryptionOff) return std::nullopt;
  bool required = outcome == Outcome::encryptionRequired;
  Reply refused = refusal(409, required ? message::kEncryptionRequired : message::kEncryptionOff);
  refused.headers.emplace_back("Vorly-Encryption", required ? "required" : "off");
  return refused;
}

}  // namespace server
