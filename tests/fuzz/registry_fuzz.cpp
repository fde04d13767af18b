// The registry decoder on any text: it decodes or fails cleanly, and a record
// it decodes, stored and decoded again, is the same record, written the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool sameRecord(const config::configuration& a, const config::configuration& b) {
  if (a.AccessToken != b.AccessToken || a.Configs.has_value() != b.Configs.has_value()) return false;
  if (!a.Configs) return true;
  if (a.Configs->size() != b.Configs->size()) return false;
  for (std::size_t i = 0; i < a.Configs->size(); ++i) {
    if ((*a.Configs)[i].Key != (*b.Configs)[i].Key || (*a.Configs)[i].Path != (*b.Configs)[i].Path)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Result<config::configuration> first = config::decodeRegistry(text);
  if (!first.ok()) return 0;
  std::string stored = config::encodeRegistry(first.value());
  Result<config::configuration> again = config::decodeRegistry(stored);
  FUZZ_CHECK(again.ok(), stored);
  FUZZ_CHECK(sameRecord(first.value(), again.value()), stored);
  FUZZ_CHECK(config::encodeRegistry(again.value()) == stored, stored);
  return 0;
}
