/*
 * Settles the base URL for requests: the built-in one, or an override that passes the checks here.
 * serviceBaseUrl only gathers the two inputs, while chooseServiceUrl decides on plain values and
 * does not touch the environment itself.
 */
#include "api/service_url.hpp"

#include <cstdlib>

#include "platform/ascii.hpp"

namespace api {
namespace {

constexpr std::string_view kScheme = "https://";

Error notAnHttpsUrl(std::string_view url) {
  return Error{"VORLY_SERVICE_URL must be an https:// URL, such as https://vorly.example.org, not \"" +
               std::string(url) + "\""};
}

bool startsWithHttps(std::string_view url) {
  return url.size() >= kScheme.size() && equalsIgnoringAsciiCase(url.substr(0, kScheme.size()), kScheme);
}

// Bytes that would change what the appended request path means, or that no
// URL holds: white space and control bytes, "?" and "#".
bool hasForbiddenByte(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '?' || c == '#') return true;
  }
  return false;
}

}  // namespace

Result<std::string> chooseServiceUrl(const char* override, std::string_view builtIn) {
  if (override == nullptr || *override == '\0') return std::string(builtIn);
  std::string_view url = override;
  if (!startsWithHttps(url) || hasForbiddenByte(url)) return notAnHttpsUrl(url);
  std::string_view rest = url.substr(kScheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  if (host.empty()) return notAnHttpsUrl(url);
  return std::string(url.substr(0, kScheme.size() + rest.size()));
}

Result<std::string> serviceBaseUrl() {
  return chooseServiceUrl(std::getenv("VORLY_SERVICE_URL"), builtInServiceUrl());
}

}  // namespace api
