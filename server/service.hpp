// The top of server/: main and the sub-commands, the settings and what each
// layer takes of them (layer_settings.hpp), the certificate, mail, the
// metrics listener, and this assembly of the layers below.
//
// The whole service, ready to run: data folder, store, mail, TLS files and
// the HTTPS server on its address. main runs one; the tests run theirs
// in-process on a free port.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/settings.hpp"

namespace server {

class Service {
 public:
  // Prepares everything and binds the address; says what it made (a new
  // certificate) on `notices` when that is not null.
  static Result<std::unique_ptr<Service>> open(const Settings& settings, std::FILE* notices);
  ~Service();

  int port() const;
  // The port of the metrics listener; 0 when there is none.
  int metricsPort() const;
  // The certificate in use, for clients to trust.
  const std::string& certificateFile() const;

  // Serves until stop() is called; fails when the server cannot run.
  Status run();
  // Makes run() return; safe from any thread.
  void stop();
  // For SIGHUP: the certificate and key read again (the pair in use stays
  // when they do not load), and an access log file opened again. Each
  // safe from any thread.
  Status reloadCertificate();
  Status reopenAccessLog();

 private:
  struct State;
  explicit Service(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace server
