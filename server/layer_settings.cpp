/*
 * Splits the one Settings value into the structs that the transport, the store and the service
 * each take, so that none of those layers needs the whole. The three conversions share no state
 * and can run in any order; each returns a fresh struct. Most members are copied as they stand,
 * while the upload body's cap and the two hashing bounds are worked out here.
 */
#include "server/layer_settings.hpp"

#include <algorithm>

#include "server/base/usable_cpus.hpp"
#include "server/service/upload_size.hpp"

namespace server {
namespace {

Rules rulesOf(const Settings& settings) {
  Rules rules;
  rules.registrationOpen = settings.registrationOpen;
  // Only the limit is set; anything else these rules hold keeps its default.
  rules.failuresPerPair.limit = settings.failuresPerPair;
  rules.failuresPerAddress.limit = settings.failuresPerAddress;
  rules.failuresPerAccount.limit = settings.failuresPerAccount;
  rules.registrationsPerAddress.limit = settings.registrationsPerAddress;
  rules.resetRequestsPerAddress.limit = settings.resetRequestsPerAddress;
  rules.quota = FileQuota{settings.maxFiles, settings.maxAccountBytes};
  rules.maxSessions = settings.maxSessions;
  return rules;
}

// 0 in the settings means one per core but at most kDefaultMostHashesAtOnce,
// and as many waiters as hashes.
std::size_t hashesAtOnce(const Settings& settings) {
  // A number set by the operator is taken uncapped, even above the default's ceiling.
  if (settings.hashesAtOnce > 0) return settings.hashesAtOnce;
  // Four at once already check 40 passwords a second in 256 MiB; more would
  // take memory and the threads that other requests are served on.
  unsigned cores = usableCpus();
  // The lower bound turns a count of 0 cores into 1, so that hashing can proceed.
  return std::clamp<std::size_t>(cores, 1, kDefaultMostHashesAtOnce);
}

}  // namespace

// A new member of TransportSettings without a line here still compiles, and stays zero or empty.
TransportSettings transportSettingsOf(const Settings& settings) {
  TransportSettings transport;
  transport.host = settings.host;
  transport.port = settings.port;
  // The same directory that storeSettingsOf gives the store.
  transport.spoolFolder = settings.dataDir;
  transport.maxUpload = settings.maxUpload;
  transport.maxUploadBody = encryptedUploadSize(settings.maxUpload);
  transport.accessLog = settings.accessLog;
  transport.handshakeTimeout = settings.handshakeTimeout;
  transport.headTimeout = settings.headTimeout;
  transport.bodyTimeout = settings.bodyTimeout;
  transport.writeTimeout = settings.writeTimeout;
  transport.idleTimeout = settings.idleTimeout;
  transport.stopTimeout = settings.stopTimeout;
  transport.minRate = settings.minRate;
  transport.rateGrace = settings.rateGrace;
  transport.maxUnauthenticatedBodies = settings.maxUnauthenticatedBodies;
  transport.maxRequestsPerConnection = settings.maxRequestsPerConnection;
  transport.maxConnections = settings.maxConnections;
  transport.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
  // A 0 passes through unresolved, unlike hashesAtOnce.
  transport.workers = settings.workers;
  transport.workQueue = settings.workQueue;
  transport.proxyProtocolFrom = settings.proxyProtocolFrom;
  return transport;
}

StoreSettings storeSettingsOf(const Settings& settings) {
  // Designated initializers must follow the order in which StoreSettings declares its members.
  return StoreSettings{.database = settings.database,
                       .dataDir = settings.dataDir,
                       .walLimit = settings.walLimit,
                       .databaseTimeout = settings.databaseTimeout};
}

ServiceSettings serviceSettingsOf(const Settings& settings) {
  ServiceSettings service;
  service.rules = rulesOf(settings);
  service.hashesAtOnce = hashesAtOnce(settings);
  // Needs the line above first: it falls back to the resolved bound, not the raw setting, so 6
  // hashes and 0 waiters give 6 waiters.
  service.hashWaiters = settings.hashWaiters > 0 ? settings.hashWaiters : service.hashesAtOnce;
  service.hashCost = settings.hashCost;
  service.keepVersions = settings.keepVersions;
  service.maxUpload = settings.maxUpload;
  return service;
}

}  // namespace server
