/*
 * Encrypts and decrypts one file's content in fixed-size pieces, however the caller splits its
 * input. An encryptor puts out the header at its first write or at finish, seals each full piece
 * as it fills and marks the shorter rest, perhaps empty, as final. A decryptor gathers and checks
 * the header, then opens pieces in order, holding back a full piece until more input or finish
 * shows whether it is the last. Both carry a stream state that moves on with each piece, so the
 * order of pieces is fixed, and both need a closing call to finish.
 */
#include "crypto/content_stream.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "crypto/key_bytes.hpp"

namespace crypto {
namespace {

using StreamState = crypto_secretstream_xchacha20poly1305_state;
constexpr std::size_t kStreamHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t kPieceOverhead = crypto_secretstream_xchacha20poly1305_ABYTES;
constexpr std::size_t kCipherPieceBytes = kPlainPieceBytes + kPieceOverhead;
static_assert(kContentHeaderBytes == kContentMagic.size() + 1 + kKeyIdBytes + kStreamHeaderBytes);

// Bound to every piece: the format and the file's key name.
std::string associatedDataOf(std::string_view fileKey) { return "vorly content 1 " + std::string(fileKey); }

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

// The header takes 49 bytes and each piece adds 17. Empty content gives 49 + 17 = 66; 65536 bytes
// give one full piece of 65553 and an empty last one of 17, so 65619 in all.
std::uint64_t encryptedSize(std::uint64_t plainSize) {
  return kContentHeaderBytes + (plainSize / kPlainPieceBytes) * kCipherPieceBytes +
         (plainSize % kPlainPieceBytes) + kPieceOverhead;
}

std::optional<std::uint64_t> plainSizeOf(std::uint64_t cipherSize) {
  // Every piece but the last is whole, and the last (empty after a whole
  // one) carries the same overhead.
  if (cipherSize < kContentHeaderBytes + kPieceOverhead) return std::nullopt;
  std::uint64_t pieces = cipherSize - kContentHeaderBytes - kPieceOverhead;
  std::uint64_t whole = pieces / kCipherPieceBytes;
  std::uint64_t rest = pieces % kCipherPieceBytes;
  // The last piece holds fewer than 65536 bytes of plaintext, so such a rest fits no content. A
  // size of 65619 leaves 65553, one whole piece and rest 0, so 65536; a size of 65602 leaves
  // 65536, no whole piece and too large a rest, so nullopt.
  if (rest >= kPlainPieceBytes) return std::nullopt;
  return whole * kPlainPieceBytes + rest;
}

bool looksEncrypted(std::string_view prefix) {
  return prefix.size() >= kContentMagic.size() && prefix.substr(0, kContentMagic.size()) == kContentMagic;
}

std::optional<ContentHeader> readContentHeader(std::string_view prefix) {
  if (prefix.size() < kContentHeaderBytes || !looksEncrypted(prefix)) return std::nullopt;
  ContentHeader header;
  header.version = static_cast<std::uint8_t>(prefix[kContentMagic.size()]);
  header.keyIdHex = hexOf(bytesOf(prefix.substr(kContentMagic.size() + 1)), kKeyIdBytes);
  return header;
}

// ---- Encryption ----

struct ContentEncryptor::State {
  State(const DataKey& k, std::string ad) : key(k), associated(std::move(ad)) {}
  DataKey key;
  std::string associated;
  StreamState stream{};
  bool started = false;
  bool finished = false;
  std::string pending;  // plaintext of the piece being filled
  std::string out;      // one encrypted piece

  bool start(const PieceSink& sink) {
    started = true;
    std::string header(kContentMagic);
    header.push_back(static_cast<char>(kContentVersion));
    KeyId id = keyIdOf(key);
    header.append(reinterpret_cast<const char*>(id.data()), id.size());
    unsigned char streamHeader[kStreamHeaderBytes];
    // Draws a fresh random stream header, so the same content encrypted twice differs. It must go
    // out before any piece, as the decryptor starts from it.
    crypto_secretstream_xchacha20poly1305_init_push(&stream, streamHeader, KeyBytes::of(key));
    header.append(reinterpret_cast<const char*>(streamHeader), sizeof streamHeader);
    return sink(header);
  }

  bool seal(std::string_view plain, unsigned char tag, const PieceSink& sink) {
    // The buffer is used again for the next piece, so a sink must take what it needs before it
    // returns.
    out.resize(plain.size() + kPieceOverhead);
    crypto_secretstream_xchacha20poly1305_push(&stream, reinterpret_cast<unsigned char*>(out.data()), nullptr,
                                               bytesOf(plain), plain.size(), bytesOf(associated),
                                               associated.size(), tag);
    return sink(out);
  }
};

ContentEncryptor::ContentEncryptor(const DataKey& key, std::string_view fileKey)
    : state_(std::make_unique<State>(key, associatedDataOf(fileKey))) {
  ensureSodium();
  state_->pending.reserve(kPlainPieceBytes);
}

ContentEncryptor::~ContentEncryptor() { sodium_memzero(&state_->stream, sizeof state_->stream); }

// Content of 150000 bytes in one call goes out as two pieces of 65536 straight from the input, and
// 18928 bytes wait in pending. The same bytes in small calls are cut at the same places, which is
// what encryptedSize relies on.
bool ContentEncryptor::write(std::string_view plain, const PieceSink& out) {
  State& s = *state_;
  if (s.finished) return false;
  if (!s.started && !s.start(out)) return false;
  while (!plain.empty()) {
    // Whole pieces straight from the input, without a copy: never the last.
    if (s.pending.empty() && plain.size() > kPlainPieceBytes) {
      if (!s.seal(plain.substr(0, kPlainPieceBytes), crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, out))
        return false;
      plain.remove_prefix(kPlainPieceBytes);
      continue;
    }
    std::size_t take = std::min(plain.size(), kPlainPieceBytes - s.pending.size());
    s.pending.append(plain.substr(0, take));
    plain.remove_prefix(take);
    // A full piece is never the last: the last is always shorter, even empty.
    if (s.pending.size() == kPlainPieceBytes) {
      if (!s.seal(s.pending, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, out)) return false;
      s.pending.clear();
    }
  }
  return true;
}

bool ContentEncryptor::finish(const PieceSink& out) {
  State& s = *state_;
  if (s.finished) return false;
  if (!s.started && !s.start(out)) return false;
  s.finished = true;
  // Pending may be empty here; the piece is sealed all the same, since its final tag is what tells
  // the decryptor that nothing was cut off.
  bool sealed = s.seal(s.pending, crypto_secretstream_xchacha20poly1305_TAG_FINAL, out);
  sodium_memzero(s.pending.data(), s.pending.size());
  return sealed;
}

// ---- Decryption ----

struct ContentDecryptor::State {
  State(const DataKey& k, std::string ad) : key(k), associated(std::move(ad)) {}
  DataKey key;
  std::string associated;
  StreamState stream{};
  bool started = false;
  bool ended = false;  // the last piece was read
  std::optional<DecryptFailure> failure;
  std::string buffer;  // the header, then one encrypted piece
  std::string plain;

  bool fail(DecryptFailure why) {
    failure = why;
    return false;
  }

  bool start() {
    if (!looksEncrypted(buffer)) return fail(DecryptFailure::notEncrypted);
    std::optional<ContentHeader> header = readContentHeader(buffer);
    // The order decides the answer: content of another version is reported as such whatever its
    // key id. Comparing the id before any piece is opened tells a wrong key from changed content,
    // as both would fail authentication in the same way.
    if (header->version != kContentVersion) return fail(DecryptFailure::unknownVersion);
    if (header->keyIdHex != key.idHex()) return fail(DecryptFailure::otherKey);
    const unsigned char* streamHeader = bytesOf(buffer) + kContentMagic.size() + 1 + kKeyIdBytes;
    if (crypto_secretstream_xchacha20poly1305_init_pull(&stream, streamHeader, KeyBytes::of(key)) != 0)
      return fail(DecryptFailure::changed);
    started = true;
    buffer.clear();
    return true;
  }

  // One piece, from `piece` (the buffer's, or the input's own bytes):
  // `last` says whether the stream ends with it.
  bool open(std::string_view piece, bool last, const PieceSink& sink) {
    // Reached when the content stops right after the header or with fewer than 17 bytes of a
    // piece.
    if (piece.size() < kPieceOverhead) return fail(DecryptFailure::truncated);
    plain.resize(piece.size() - kPieceOverhead);
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&stream, reinterpret_cast<unsigned char*>(plain.data()),
                                                   nullptr, &tag, bytesOf(piece), piece.size(),
                                                   bytesOf(associated), associated.size()) != 0)
      return fail(DecryptFailure::changed);
    bool final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    // A last piece with more after it was put together from two streams.
    if (final && !last) return fail(DecryptFailure::changed);
    // A cut exactly between two pieces leaves each remaining piece genuine; the missing final tag
    // is the only sign of it.
    if (!final && last) return fail(DecryptFailure::truncated);
    if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE && !final)
      return fail(DecryptFailure::changed);
    buffer.clear();
    ended = last;
    // A refusal by the sink leaves failure unset, which is how callers tell it from bad content.
    // An empty last piece makes no call to the sink.
    return plain.empty() || sink(plain);
  }
};

ContentDecryptor::ContentDecryptor(const DataKey& key, std::string_view fileKey)
    : state_(std::make_unique<State>(key, associatedDataOf(fileKey))) {
  ensureSodium();
  state_->buffer.reserve(kCipherPieceBytes);
}

ContentDecryptor::~ContentDecryptor() {
  sodium_memzero(&state_->stream, sizeof state_->stream);
  sodium_memzero(state_->plain.data(), state_->plain.size());
}

// What goes out is authenticated piece by piece, but only finish can tell that none is missing:
// treat the output as provisional until finish returns true.
bool ContentDecryptor::write(std::string_view cipher, const PieceSink& out) {
  State& s = *state_;
  if (s.failure || s.ended) return false;
  while (!cipher.empty()) {
    if (!s.started) {
      std::size_t take = std::min(cipher.size(), kContentHeaderBytes - s.buffer.size());
      s.buffer.append(cipher.substr(0, take));
      cipher.remove_prefix(take);
      // The magic is judged as soon as it is in, so that plain content fails early.
      if (s.buffer.size() >= kContentMagic.size() && !looksEncrypted(s.buffer))
        return s.fail(DecryptFailure::notEncrypted);
      if (s.buffer.size() == kContentHeaderBytes && !s.start()) return false;
      continue;
    }
    // A full piece is opened only when more follows it: the last one may be full too.
    if (s.buffer.size() == kCipherPieceBytes && !s.open(s.buffer, false, out)) return false;
    // More than one full piece must be left, so that something surely follows the one opened here;
    // exactly one full piece goes to the buffer and waits.
    if (s.buffer.empty() && cipher.size() > kCipherPieceBytes) {
      if (!s.open(cipher.substr(0, kCipherPieceBytes), false, out)) return false;
      cipher.remove_prefix(kCipherPieceBytes);
      continue;
    }
    std::size_t take = std::min(cipher.size(), kCipherPieceBytes - s.buffer.size());
    s.buffer.append(cipher.substr(0, take));
    cipher.remove_prefix(take);
  }
  return true;
}

bool ContentDecryptor::finish(const PieceSink& out) {
  State& s = *state_;
  if (s.failure || s.ended) return false;
  if (!s.started) {
    // Shorter than the magic: plain content (an empty file among them).
    if (s.buffer.size() < kContentMagic.size()) return s.fail(DecryptFailure::notEncrypted);
    // The buffer starts with the magic here, since write judged it at eight bytes; the content
    // ends inside its header.
    return s.fail(DecryptFailure::truncated);
  }
  return s.open(s.buffer, true, out);
}

std::optional<DecryptFailure> ContentDecryptor::failure() const { return state_->failure; }

std::string encryptContent(const DataKey& key, std::string_view fileKey, std::string_view plain) {
  std::string cipher;
  cipher.reserve(encryptedSize(plain.size()));
  PieceSink append = [&cipher](std::string_view piece) {
    cipher.append(piece);
    return true;
  };
  ContentEncryptor encryptor(key, fileKey);
  // An empty result means failure: even empty content encrypts to 66 bytes.
  if (!encryptor.write(plain, append) || !encryptor.finish(append)) return {};
  return cipher;
}

Decrypted decryptContent(const DataKey& key, std::string_view fileKey, std::string_view cipher) {
  std::string plain;
  PieceSink append = [&plain](std::string_view piece) {
    plain.append(piece);
    return true;
  };
  ContentDecryptor decryptor(key, fileKey);
  if (decryptor.write(cipher, append) && decryptor.finish(append)) return {std::move(plain), std::nullopt};
  // Pieces opened before the failure are wiped, so a caller gets the whole plaintext or none.
  sodium_memzero(plain.data(), plain.size());
  return {std::nullopt, decryptor.failure()};
}

}  // namespace crypto
