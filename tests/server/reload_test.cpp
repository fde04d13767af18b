// SIGHUP: the built vorly-server reads its certificate and key again, as
// after a renewal, while a client stays connected across it.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "server/certificate.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

struct Pair {
  std::string certificate, key;
};

Pair makePair(const std::string& folder, const std::string& name) {
  Pair pair{folder + "/" + name + "-cert.pem", folder + "/" + name + "-key.pem"};
  EXPECT_TRUE(server::writeSelfSignedCertificate(pair.certificate, pair.key).ok());
  return pair;
}

// What a renewal does: new files in the old files' places.
void install(const Pair& from, const Pair& to) {
  std::filesystem::copy_file(from.certificate, to.certificate + ".new");
  std::filesystem::copy_file(from.key, to.key + ".new");
  std::filesystem::rename(to.certificate + ".new", to.certificate);
  std::filesystem::rename(to.key + ".new", to.key);
}

bool healthy(testing_support::TlsConnection& connection) {
  if (!connection.send(requestBytes("GET", "/healthz", {}, "", true))) return false;
  return connection.readAnswer().status == 200;
}

TEST(CertificateReloadTest, SighupTakesARenewedPairWithoutDroppingAConnection) {
  TempDir folder;
  Pair first = makePair(folder.path(), "first");
  Pair renewed = makePair(folder.path(), "renewed");
  Pair live{folder.path() + "/cert.pem", folder.path() + "/key.pem"};
  install(first, live);

  ServerProcess server({"--listen", "127.0.0.1:0", "--data", folder.path() + "/data", "--cert", live.certificate,
                        "--key", live.key});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  EXPECT_NE(server.out.find("TLS certificate " + live.certificate + " with the key " + live.key + "\n"),
            std::string::npos)
      << server.out;
  testing_support::TlsConnection held(port, first.certificate);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(healthy(held));

  install(renewed, live);
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForLine("reloaded the TLS certificate")) << server.out << server.err;
  // The connection made before goes on; new ones get the new pair.
  EXPECT_TRUE(healthy(held));
  EXPECT_FALSE(testing_support::TlsConnection(port, first.certificate, std::chrono::seconds(5)).ok());
  testing_support::TlsConnection fresh(port, renewed.certificate);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(healthy(fresh));

  // A pair that does not load (a key of another certificate) is reported,
  // and the one in use stays.
  std::filesystem::copy_file(first.key, live.key, std::filesystem::copy_options::overwrite_existing);
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForErrorLine("cannot reload")) << server.err;
  EXPECT_NE(server.err.find("Z vorly-server: cannot reload: cannot use the TLS certificate " + live.certificate +
                            " with the key " + live.key + ": they must be a PEM certificate and its PEM "
                            "private key; the pair in use stays\n"),
            std::string::npos)
      << server.err;
  testing_support::TlsConnection still(port, renewed.certificate);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(healthy(still));
  EXPECT_TRUE(healthy(held));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.out.find("stopped\n"), std::string::npos);
}

}  // namespace
