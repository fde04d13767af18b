// Content encrypted in pieces: any split of the input gives the same
// plaintext back, the size is known in advance, and every change, cut,
// other key or other file key is caught before any of it comes out.
#include "crypto/content_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto {
namespace {

// Repeatable content that is not uniform: the bytes start 7, 138, 18 and repeat only after 251, so
// lost or shifted bytes show up in a comparison.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + 7) % 251);
  return text;
}

// Decrypts in pieces of `step` bytes; the plaintext, or the failure.
Decrypted decryptInSteps(const DataKey& key, std::string_view fileKey, std::string_view cipher,
                         std::size_t step) {
  // Collects what comes out along the way, but is returned only once finish has succeeded; after a
  // failure the partial text is dropped.
  std::string plain;
  PieceSink sink = [&plain](std::string_view piece) {
    plain.append(piece);
    return true;
  };
  ContentDecryptor decryptor(key, fileKey);
  // substr shortens the last step to what is left. For an empty cipher write is never called, and
  // finish alone decides.
  for (std::size_t at = 0; at < cipher.size(); at += step) {
    if (!decryptor.write(cipher.substr(at, step), sink)) return {std::nullopt, decryptor.failure()};
  }
  if (!decryptor.finish(sink)) return {std::nullopt, decryptor.failure()};
  return {plain, std::nullopt};
}

// A size that no encryption has: shorter than a header and its last
// piece, or with a last piece longer than a whole one.
TEST(ContentStreamTest, SizesThatNoEncryptionHasTellNoPlaintextSize) {
  const std::uint64_t kEmpty = encryptedSize(0);
  // Even empty content has a last piece, which costs 17 bytes after the header.
  EXPECT_EQ(kEmpty, kContentHeaderBytes + 17);
  // The third size lies in the gap at a piece boundary: content that fills a piece encrypts to
  // more than one byte above content one byte shorter, so the size between belongs to neither. The
  // sizes with - 1 lie just below a valid one.
  const std::uint64_t kSizes[] = {0, kEmpty - 1, encryptedSize(kPlainPieceBytes - 1) + 1,
                                  encryptedSize(kPlainPieceBytes) - 1,
                                  encryptedSize(2 * kPlainPieceBytes) - 1};
  for (std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(plainSizeOf(size), std::nullopt);
  }
}

TEST(ContentStreamTest, RoundTripsEverySizeAroundPieceBoundariesInAnySplit) {
  DataKey key = DataKey::generate();
  const std::size_t kSizes[] = {0,
                                1,
                                100,
                                kPlainPieceBytes - 1,
                                kPlainPieceBytes,
                                kPlainPieceBytes + 1,
                                2 * kPlainPieceBytes,
                                3 * kPlainPieceBytes + 5};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string plain = patterned(size);
    std::string cipher = encryptContent(key, "vimrc", plain);
    EXPECT_EQ(cipher.size(), encryptedSize(size));
    EXPECT_EQ(plainSizeOf(cipher.size()), size);
    // A few bytes could turn up in the ciphertext by chance; sixteen given ones in a row
    // practically never do.
    if (size >= 16) {
      EXPECT_EQ(cipher.find(plain.substr(0, 16)), std::string::npos);
    }
    // The first step passes the whole cipher in one write. Seven bytes split the header and the
    // pieces at uneven places. The third is the length of a whole encrypted piece, but the header
    // shifts each write off the piece boundaries.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{7}, kPlainPieceBytes + 17}) {
      // Leaves out only the largest size; the smaller ones already take seven-byte steps across a
      // piece boundary.
      if (step == 7 && size > 2 * kPlainPieceBytes) continue;
      Decrypted back = decryptInSteps(key, "vimrc", cipher, step);
      ASSERT_TRUE(back.plain) << "step " << step;
      EXPECT_EQ(*back.plain, plain);
    }
  }
}

// Same key, file key and content must still give different bytes, or equal content could be
// recognised without the key.
TEST(ContentStreamTest, EncryptsTheSameContentDifferentlyEachTime) {
  DataKey key = DataKey::generate();
  EXPECT_NE(encryptContent(key, "k", "same"), encryptContent(key, "k", "same"));
}

TEST(ContentStreamTest, HeaderNamesFormatAndKey) {
  DataKey key = DataKey::generate();
  std::string cipher = encryptContent(key, "k", "text");
  EXPECT_EQ(cipher.substr(0, 8), "VORLYENC");
  std::optional<ContentHeader> header = readContentHeader(cipher);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 1);
  EXPECT_EQ(header->keyIdHex, key.idHex());
  // One byte short of a header gives no header at all, not a partly filled one.
  EXPECT_FALSE(readContentHeader(cipher.substr(0, kContentHeaderBytes - 1)));
  EXPECT_FALSE(readContentHeader("plain text that is long enough to hold a header, but no magic"));
}

// Each case has its own expected failure, so that a caller can tell damage, a cut, a wrong key and
// plain content apart.
TEST(ContentStreamTest, RefusesWhatWasChangedCutMovedOrNeverEncrypted) {
  DataKey key = DataKey::generate();
  std::string plain = patterned(2 * kPlainPieceBytes + 10);
  std::string cipher = encryptContent(key, "ssh", plain);
  std::string otherPiece = encryptContent(key, "ssh", patterned(10));
  struct Case {
    std::string name;
    std::string cipher;
    std::string fileKey;
    DecryptFailure failure;
  };
  std::string flipped = cipher;
  // The first encrypted piece takes kPlainPieceBytes + 17 bytes, so this offset falls 23 bytes
  // into the second of the three pieces.
  flipped[kContentHeaderBytes + kPlainPieceBytes + 40] ^= 1;
  std::string lastFlipped = cipher;
  lastFlipped.back() ^= 0x80;
  std::string otherVersion = cipher;
  // Index 8 is the byte after the eight of "VORLYENC", where the format version stands.
  otherVersion[8] = 2;
  // The added piece is genuine, made with the same key and file key, but it belongs to another
  // stream and comes after the last piece.
  std::string spliced = cipher + otherPiece.substr(kContentHeaderBytes);
  // A cut at a piece boundary leaves only intact pieces, so nothing but the absent last one gives
  // it away: truncated. A cut inside a piece leaves one that no longer authenticates: changed.
  // Twenty bytes still begin like a header and count as truncated, while empty content counts as
  // not encrypted.
  const Case kCases[] = {
      {"a byte flipped in a middle piece", flipped, "ssh", DecryptFailure::changed},
      {"a byte flipped in the last piece", lastFlipped, "ssh", DecryptFailure::changed},
      {"cut at a piece boundary", cipher.substr(0, kContentHeaderBytes + 65553), "ssh",
       DecryptFailure::truncated},
      {"cut inside a piece", cipher.substr(0, cipher.size() - 3), "ssh", DecryptFailure::changed},
      {"cut inside the header", cipher.substr(0, 20), "ssh", DecryptFailure::truncated},
      {"more after the last piece", spliced, "ssh", DecryptFailure::changed},
      {"moved to another file key", cipher, "bashrc", DecryptFailure::changed},
      {"an unknown format version", otherVersion, "ssh", DecryptFailure::unknownVersion},
      {"plain content", plain, "ssh", DecryptFailure::notEncrypted},
      {"empty content", "", "ssh", DecryptFailure::notEncrypted},
      {"another key", encryptContent(DataKey::generate(), "ssh", "x"), "ssh", DecryptFailure::otherKey},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t outBytes = 0;
    PieceSink count = [&outBytes](std::string_view piece) {
      outBytes += piece.size();
      return true;
    };
    ContentDecryptor decryptor(key, c.fileKey);
    // Some failures show in write, a cut only in finish, when no more input can come. The && keeps
    // finish from running after a failed write.
    bool whole = decryptor.write(c.cipher, count) && decryptor.finish(count);
    EXPECT_FALSE(whole);
    ASSERT_TRUE(decryptor.failure());
    EXPECT_EQ(*decryptor.failure(), c.failure);
    // Pieces that authenticated come out; one that did not never does.
    EXPECT_LE(outBytes, 2 * kPlainPieceBytes);
  }
}

// A sink that returns false ends the work, but is no decryption failure: the call returns false
// while failure() stays empty, which lets a caller tell its own stop from bad content.
TEST(ContentStreamTest, AStoppingSinkStopsTheStream) {
  DataKey key = DataKey::generate();
  PieceSink refuse = [](std::string_view) { return false; };
  ContentEncryptor encryptor(key, "k");
  // A single byte is far less than a piece, yet the first write already reaches the sink.
  EXPECT_FALSE(encryptor.write("x", refuse));
  std::string cipher = encryptContent(key, "k", patterned(kPlainPieceBytes + 1));
  ContentDecryptor decryptor(key, "k");
  EXPECT_FALSE(decryptor.write(cipher, refuse) && decryptor.finish(refuse));
  EXPECT_FALSE(decryptor.failure());
}

}  // namespace
}  // namespace crypto
