#include "server/http/tls_context.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace server {
namespace {

namespace ssl = boost::asio::ssl;

// The key-exchange groups the service takes, in order of preference.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

// The library tells only that a pair does not work; a file that cannot be
// read is the likelier cause, and this says why.
Status checkReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot read " + path + ": " + systemReason(errno)};
  ::close(fd);
  return Status::success();
}

Result<std::shared_ptr<ssl::context>> load(const std::string& certificate, const std::string& key) {
  if (auto err = checkReadable(certificate); !err.ok()) return err.error();
  if (auto err = checkReadable(key); !err.ok()) return err.error();
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  Error unusable{"cannot use the TLS certificate " + certificate + " with the key " + key +
                 ": they must be a PEM certificate and its PEM private key"};
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec || SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return Error{"cannot set up TLS: " + ec.message()};
  }
  // Named, not left to the system's OpenSSL configuration, which may put
  // P-384 first: X25519 costs a fraction of its time per connection.
  if (SSL_CTX_set1_groups_list(tls->native_handle(), kKeyExchangeGroups) != 1) {
    return Error{"cannot set up TLS: OpenSSL knows none of the key-exchange groups " +
                 std::string(kKeyExchangeGroups)};
  }
  tls->use_certificate_chain_file(certificate, ec);
  if (ec) return unusable;
  tls->use_private_key_file(key, ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(tls->native_handle()) != 1) return unusable;
  return tls;
}

}  // namespace

TlsContext::TlsContext(std::string certificateFile, std::string keyFile)
    : certificateFile_(std::move(certificateFile)), keyFile_(std::move(keyFile)) {}

Result<std::unique_ptr<TlsContext>> TlsContext::open(const std::string& certificateFile,
                                                     const std::string& keyFile) {
  std::unique_ptr<TlsContext> context(new TlsContext(certificateFile, keyFile));
  if (auto err = context->reload(); !err.ok()) return err.error();
  return context;
}

std::shared_ptr<ssl::context> TlsContext::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

Status TlsContext::reload() {
  // Loaded outside the lock: handshakes starting meanwhile take the old pair.
  auto loaded = load(certificateFile_, keyFile_);
  if (!loaded.ok()) return loaded.error();
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(loaded.value());
  return Status::success();
}

}  // namespace server
