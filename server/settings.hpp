// The service's settings: command-line options, each also readable from an
// environment variable. An option given on the command line wins over the
// environment. Secrets (the SMTP credentials) come from the environment only,
// so that they never show in the process list.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace server {

// How much work a password hash costs. Tests lower it to keep the suite fast;
// the command line offers only the real cost.
enum class HashCost { interactive, minimal };

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0: any free port
  std::string dataDir = "vorly-data";
  std::string certificateFile;  // both empty: a self-signed pair in <data>/tls
  std::string keyFile;
  std::size_t maxUpload = 64 * 1024 * 1024;
  std::string smtpUrl;  // empty: mail goes to <data>/outbox
  std::string mailFrom;
  std::string smtpUser;
  std::string smtpPassword;
  HashCost hashCost = HashCost::interactive;
  bool accessLog = true;
  // The plain-HTTP metrics listener; an empty host: none.
  std::string metricsHost;
  int metricsPort = 0;

  // The transport: a deadline for each phase of a connection, and caps.
  // Tests set deadlines far shorter than a second; options take seconds.
  std::chrono::milliseconds handshakeTimeout{10'000};  // the TLS handshake
  std::chrono::milliseconds headTimeout{10'000};       // a request's head, from its first byte
  std::chrono::milliseconds bodyTimeout{30'000};       // between two pieces of a body
  std::chrono::milliseconds writeTimeout{30'000};      // between two pieces of an answer
  std::chrono::milliseconds idleTimeout{5'000};        // waiting for the next request
  std::chrono::milliseconds stopTimeout{10'000};       // requests in flight on SIGTERM
  std::size_t maxRequestsPerConnection = 1000;
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 128;
  std::size_t workers = 0;  // 0: two per core
  std::size_t workQueue = 1024;  // tasks waiting for a worker; beyond, 503
};

struct ParsedSettings {
  Settings settings;
  bool help = false;
};

// Reads the options (without the program name) over the environment, which
// `getEnv` looks up (nullopt: not set).
Result<ParsedSettings> parseSettings(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getEnv);

// The text that --help prints.
std::string settingsHelp();

}  // namespace server
