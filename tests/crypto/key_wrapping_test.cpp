// The data key, its wrapping under the password and the recovery code, the
// recovery code's text and sealed default paths.
#include <gtest/gtest.h>

#include <string>

#include "crypto/data_key.hpp"
#include "crypto/recovery_code.hpp"
#include "crypto/sealed_text.hpp"
#include "crypto/wrapped_key.hpp"

namespace crypto {
namespace {

// The lowest cost libsodium allows, so that the tests stay quick.
constexpr KdfCost kCheap{1, 8192};

// Equality of keys is judged through idHex, so the key read back must carry the same id as the one
// written, while a second generated key must not share it.
TEST(DataKeyTest, KeyFileTextRoundTripsAndRefusesDamage) {
  DataKey key = DataKey::generate();
  std::string text = key.keyFileText();
  std::optional<DataKey> back = DataKey::fromKeyFile(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->idHex(), key.idHex());
  EXPECT_NE(DataKey::generate().idHex(), key.idHex());
  std::string damaged = text;
  // Changes the last but one character to another digit. A '0' becomes '1' and anything else
  // becomes '0', so the text always differs while its length stays the same.
  damaged[damaged.size() - 2] = damaged[damaged.size() - 2] == '0' ? '1' : '0';
  // Same length but altered, one character short, empty, and one character long: the reader must
  // refuse each, not repair it.
  for (const std::string& bad : {damaged, text.substr(0, text.size() - 1), std::string(), text + "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DataKey::fromKeyFile(bad));
  }
}

// The wrapped key goes through its text form first, and every unwrap works on the copy that was
// read. The text must therefore carry all that both secrets need.
TEST(WrappedKeyTest, UnwrapsWithEitherSecretAndOnlyWithThem) {
  DataKey key = DataKey::generate();
  RecoveryCode code = generateRecoveryCode();
  WrappedKey wrapped = wrapDataKey(key, "correct horse", code.secret, kCheap);
  std::optional<WrappedKey> read = readWrappedKey(wrappedKeyText(wrapped));
  ASSERT_TRUE(read);
  EXPECT_EQ(wrappedKeyText(*read), wrappedKeyText(wrapped));

  Unwrapped byPassword = unwrapWithPassword(*read, "correct horse");
  ASSERT_TRUE(byPassword.key);
  EXPECT_EQ(byPassword.key->keyFileText(), key.keyFileText());
  Unwrapped byCode = unwrapWithRecovery(*read, code.secret);
  ASSERT_TRUE(byCode.key);
  EXPECT_EQ(byCode.key->idHex(), key.idHex());

  // The last two checks use a secret that is right for the other slot. Each function must try its
  // own slot alone, or the password would open the recovery side and the reverse.
  EXPECT_EQ(unwrapWithPassword(*read, "wrong horse").failure, UnwrapFailure::wrongSecret);
  EXPECT_EQ(unwrapWithRecovery(*read, "correct horse").failure, UnwrapFailure::wrongSecret);
  EXPECT_EQ(unwrapWithPassword(*read, code.secret).failure, UnwrapFailure::wrongSecret);
}

// rewrapPassword gets the data key itself and no recovery code, so it has to carry the recovery
// slot over. Comparing wrappedHex shows that the slot was kept as it was and not made anew.
TEST(WrappedKeyTest, RewrapChangesThePasswordSlotAlone) {
  DataKey key = DataKey::generate();
  RecoveryCode code = generateRecoveryCode();
  WrappedKey wrapped = wrapDataKey(key, "old password", code.secret, kCheap);
  WrappedKey rewrapped = rewrapPassword(wrapped, key, "new password", kCheap);
  EXPECT_FALSE(unwrapWithPassword(rewrapped, "old password").key);
  EXPECT_TRUE(unwrapWithPassword(rewrapped, "new password").key);
  EXPECT_TRUE(unwrapWithRecovery(rewrapped, code.secret).key);
  EXPECT_EQ(rewrapped.recovery.wrappedHex, wrapped.recovery.wrappedHex);
}

// Both slots are wrapped under the same secret "pw", so a swapped slot cannot fail for want of the
// right secret. The refusal must come from the slot being tied to its role.
TEST(WrappedKeyTest, ASwappedSlotOrKeyIdOpensNothing) {
  DataKey key = DataKey::generate();
  WrappedKey wrapped = wrapDataKey(key, "pw", "pw", kCheap);
  WrappedKey swapped = wrapped;
  std::swap(swapped.password, swapped.recovery);
  EXPECT_FALSE(unwrapWithPassword(swapped, "pw").key);
  // Only the id changes here. The password and the slots still belong together, so the refusal
  // must come from the id being tied to the wrapped key.
  WrappedKey otherId = wrapped;
  otherId.keyIdHex = DataKey::generate().idHex();
  EXPECT_FALSE(unwrapWithPassword(otherId, "pw").key);
}

TEST(WrappedKeyTest, ReaderRefusesAnythingButOneWellFormedText) {
  DataKey key = DataKey::generate();
  std::string text = wrappedKeyText(wrapDataKey(key, "pw", "code", kCheap));
  // Changes the first occurrence of `from` in a copy of the text. If `from` is missing, find gives
  // npos and replace throws std::out_of_range, so a changed text format fails the test instead of
  // passing valid text as a bad case.
  auto replaced = [&text](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Each text departs from a valid one in a single place. Values have one accepted spelling: "01"
  // is refused though it equals 1, and so are a doubled space and a capital letter.
  const std::string kBad[] = {
      "",
      text.substr(0, text.size() - 1),
      text + "extra\n",
      replaced("vorly-wrapped-key 1", "vorly-wrapped-key 2"),
      replaced("argon2id 1 8192", "argon2id 1 99999999999"),  // beyond the memory bound
      replaced("argon2id 1 8192", "argon2id 0 8192"),
      replaced("argon2id 1 8192", "argon2id 01 8192"),
      replaced("argon2id 1 8192", "argon2i 1 8192"),
      replaced("key-id ", "key-id  "),
      replaced("\nrecovery", "\nRecovery"),
  };
  for (const std::string& bad : kBad) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(readWrappedKey(bad));
  }
}

TEST(RecoveryCodeTest, ReadsBackAsTypedAndCatchesTypos) {
  RecoveryCode code = generateRecoveryCode();
  EXPECT_EQ(code.text.size(), 39u);  // 8 groups of 4, 7 hyphens
  EXPECT_EQ(code.text[4], '-');
  EXPECT_EQ(code.secret.size(), 20u);
  std::string lower = code.text;
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = code.text;
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  std::string bare;
  for (char c : code.text) {
    // Puts the look-alike letters O and l in place of 0 and 1, and drops the hyphens. A random
    // code may hold neither digit, and then this form tests only the missing hyphens.
    if (c != '-') bare.push_back(c == '0' ? 'O' : c == '1' ? 'l' : c);
  }
  for (const std::string& typed : {code.text, lower, spaced, bare, " " + code.text + "\t"}) {
    SCOPED_TRACE(typed);
    std::optional<RecoveryCode> read = readRecoveryCode(typed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->secret, code.secret);
    // However the code was typed, the text comes back in the grouped form with hyphens.
    EXPECT_EQ(read->text, code.text);
  }
  std::string typo = code.text;
  typo[0] = typo[0] == 'A' ? 'B' : 'A';
  std::string swapped = code.text;
  std::swap(swapped[0], swapped[1]);
  // One wrong character, one missing, one too many, and a U in front. The last case relies on
  // generated codes not beginning with U, or the text would be unchanged.
  for (const std::string& bad : {typo, code.text.substr(1), code.text + "A", std::string("U") + code.text.substr(1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(readRecoveryCode(bad));
  }
  // Two equal leading characters swap into the same valid code, so the refusal can be expected
  // only when the text really changed.
  if (swapped != code.text) {
    EXPECT_FALSE(readRecoveryCode(swapped));
  }
}

TEST(SealedTextTest, OpensOnlyUnderItsKeyAndFileKey) {
  DataKey key = DataKey::generate();
  std::string sealed = sealText(key, "ssh", "~/.ssh/config");
  EXPECT_TRUE(isSealedText(sealed));
  EXPECT_EQ(sealed.find(".ssh"), std::string::npos);
  // Allows 0x21 to 0x7e: printable ASCII without the space.
  for (char c : sealed) EXPECT_TRUE(c > 0x20 && c < 0x7f) << sealed;
  EXPECT_EQ(sealedTextKeyId(sealed), key.idHex());
  EXPECT_EQ(openText(key, "ssh", sealed), "~/.ssh/config");
  // The data key is right and only the file key differs, so a sealed path cannot be moved to
  // another file's entry.
  EXPECT_FALSE(openText(key, "bashrc", sealed));
  EXPECT_FALSE(openText(DataKey::generate(), "ssh", sealed));
  std::string changed = sealed;
  // The last character becomes 'A', or 'B' where it was 'A' already, so the text always changes
  // and keeps its length.
  changed[changed.size() - 1] = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(openText(key, "ssh", changed));
  EXPECT_FALSE(openText(key, "ssh", "~/.ssh/config"));
  EXPECT_FALSE(sealedTextKeyId("vorlyenc1.!!"));
}

}  // namespace
}  // namespace crypto
