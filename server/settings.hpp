// The service's settings: command-line options, each also readable from an
// environment variable. An option given on the command line wins over the
// environment. Secrets (the SMTP credentials) come from the environment only,
// so that they never show in the process list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "server/base/hash_cost.hpp"
#include "server/http/address_ranges.hpp"

namespace server {

// Looks up an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0: any free port
  std::string dataDir = "vorly-data";
  std::string certificateFile;  // both empty: a self-signed pair in <data>/tls
  std::string keyFile;
  std::size_t maxUpload = 64 * 1024 * 1024;
  int keepVersions = 10;  // versions of each file kept, the current one counted
  std::string smtpUrl;  // empty: mail goes to <data>/outbox
  std::string mailFrom;
  std::string smtpUser;
  std::string smtpPassword;
  // sqlite:PATH or a postgresql:// URL; empty: sqlite:<data>/vorly.db.
  std::string database;
  // The size the SQLite store's WAL is kept under in normal running.
  std::uint64_t walLimit = 64ull * 1024 * 1024;
  // How long a PostgreSQL statement, or connecting to the database, may take.
  std::chrono::milliseconds databaseTimeout{10'000};
  // --new-store: begin with an empty SQLite database although the data
  // folder holds what an earlier one left (see data_folder.hpp).
  bool newStore = false;
  HashCost hashCost = HashCost::interactive;
  // The access log: "-" standard output, "off", or a file it is appended to.
  std::string accessLog = "-";
  // The plain-HTTP metrics listener; an empty host: none.
  std::string metricsHost;
  int metricsPort = 0;

  // Against abuse: who may register, the throttles (each counts within 15
  // minutes), the bound on password hashing, and each account's quotas.
  bool registrationOpen = true;
  std::size_t failuresPerPair = 10;      // wrong passwords for one account from one address
  std::size_t failuresPerAddress = 200;  // from one address, all accounts together
  std::size_t failuresPerAccount = 100;  // for one account, all addresses together
  std::size_t registrationsPerAddress = 20;
  std::size_t resetRequestsPerAddress = 20;
  std::size_t hashesAtOnce = 0;  // 0: one per core, at most 4
  std::size_t hashWaiters = 0;   // 0: as many as hash at once
  std::size_t maxFiles = 10000;
  std::uint64_t maxAccountBytes = 1024ull * 1024 * 1024;
  std::size_t maxSessions = 100;
  // The transport: a deadline for each phase of a connection, and caps.
  // Tests set deadlines far shorter than a second; options take seconds.
  std::chrono::milliseconds handshakeTimeout{10'000};  // the TLS handshake
  std::chrono::milliseconds headTimeout{10'000};       // a request's head, from its first byte
  std::chrono::milliseconds bodyTimeout{30'000};       // between two pieces of a body
  std::chrono::milliseconds writeTimeout{30'000};      // between two pieces of an answer
  std::chrono::milliseconds idleTimeout{5'000};        // waiting for the next request
  std::chrono::milliseconds stopTimeout{10'000};       // requests in flight on SIGTERM
  // The slowest a body or an answer may move on average once the grace has
  // passed, in bytes a second: 16 KiB/s gives a 64 MiB upload 68 minutes.
  std::uint64_t minRate = 16 * 1024;
  std::chrono::milliseconds rateGrace{10'000};
  // Registrations, logins and resets still sending their body; beyond, 503.
  std::size_t maxUnauthenticatedBodies = 256;
  std::size_t maxRequestsPerConnection = 1000;
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 128;
  std::size_t workers = 0;  // 0: two per core
  std::size_t workQueue = 1024;  // tasks waiting for a worker; beyond, 503
  // The load balancers whose connections begin with a PROXY protocol header
  // naming the client; empty: none, every connection is its own client.
  std::vector<AddressRange> proxyProtocolFrom;

  bool operator==(const Settings&) const = default;
};

// An option given a value, and where it came from.
struct GivenSetting {
  std::string option;    // without its dashes, as in "max-upload"
  std::string value;
  // Where it came from: its environment variable, "the systemd credential
  // NAME", or empty for the command line.
  std::string from;
};

struct ParsedSettings {
  Settings settings;
  // Each option as it was given, environment first, then the command line,
  // in order: the last of one name is the one that counts.
  std::vector<GivenSetting> given;
  bool help = false;
  bool version = false;  // --version: print "vorly-server X.Y.Z" and end
};

// Reads the options (without the program name) over the environment, which
// `getEnv` looks up (nullopt: not set).
Result<ParsedSettings> parseSettings(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);

// Whether the value makes its option other than the option's default.
bool differsFromDefault(const GivenSetting& given);

// Whether the environment variable is one of the service's settings.
bool isSettingVariable(const std::string& name);

// The text that --help prints.
std::string settingsHelp();

}  // namespace server
