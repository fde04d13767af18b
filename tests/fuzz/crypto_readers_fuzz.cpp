// The readers of what comes from the service on an encrypted account: the
// wrapped-key text, the content header, encrypted content, sealed default
// paths and typed recovery codes. None may crash or read out of bounds; a
// wrapped key that reads writes back to the same text; content and sealed
// text under a key that never wrote them never come out, not one byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "crypto/content_stream.hpp"
#include "crypto/recovery_code.hpp"
#include "crypto/sealed_text.hpp"
#include "crypto/wrapped_key.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::DataKey key = crypto::DataKey::generate();
  std::string whole(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider input(data, size);
  std::size_t step = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
  std::string text = input.ConsumeRemainingBytesAsString();

  if (std::optional<crypto::WrappedKey> wrapped = crypto::readWrappedKey(whole)) {
    FUZZ_CHECK(crypto::wrappedKeyText(*wrapped) == whole, whole);
  }
  if (std::optional<crypto::ContentHeader> header = crypto::readContentHeader(whole)) {
    FUZZ_CHECK(header->keyIdHex.size() == 32, whole);
    FUZZ_CHECK(whole.size() >= crypto::kContentHeaderBytes, whole);
  }

  // Content that this key never encrypted: nothing comes out.
  std::size_t out = 0;
  crypto::PieceSink count = [&out](std::string_view piece) {
    out += piece.size();
    return true;
  };
  crypto::ContentDecryptor decryptor(key, "key");
  bool ok = true;
  for (std::size_t at = 0; ok && at < text.size(); at += step) ok = decryptor.write(text.substr(at, step), count);
  if (ok) ok = decryptor.finish(count);
  FUZZ_CHECK(!ok && out == 0, whole);
  FUZZ_CHECK(decryptor.failure().has_value(), whole);

  FUZZ_CHECK(!crypto::openText(key, "key", whole), whole);
  (void)crypto::sealedTextKeyId(whole);

  if (std::optional<crypto::RecoveryCode> code = crypto::readRecoveryCode(whole)) {
    std::optional<crypto::RecoveryCode> again = crypto::readRecoveryCode(code->text);
    FUZZ_CHECK(again && again->secret == code->secret, whole);
  }
  return 0;
}
