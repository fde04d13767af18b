// The TLS context that new connections take: the certificate chain and its
// key, TLS 1.2 and 1.3. reload() reads the pair again (a renewal) and swaps
// the context; each connection holds the context it began with for its
// life, so none is dropped, and only new handshakes use the new pair.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "platform/error.hpp"

namespace server {

class TlsContext {
 public:
  // Fails with the reason when the files cannot be read or are no PEM
  // certificate and its private key.
  static Result<std::unique_ptr<TlsContext>> open(const std::string& certificateFile, const std::string& keyFile);

  // The context for a new connection; safe from any thread.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Reads the same two files again. On failure the pair in use stays, and
  // the error says why; safe from any thread.
  Status reload();

 private:
  TlsContext(std::string certificateFile, std::string keyFile);

  const std::string certificateFile_;
  const std::string keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace server
