// VORLY_CA_FILE: the certificate that vorly alone trusts, so that a
// self-hosted service needs no SSL_CERT_FILE, which would change the trust
// of every other program in the shell.
#include "tests/server/two_machines.hpp"
#include "tests/support/fake_service.hpp"

namespace {

using namespace server_testing;

class CaFileTest : public TwoMachinesTest {};

TEST_F(CaFileTest, VorlysOwnCertificateFileIsTrustedInPlaceOfTheOthers) {
  writeFile(a.path() + "/f", "content");
  // Another service's certificate, of another key.
  testing_support::FakeService elsewhere;
  const std::string otherCertificate = elsewhere.certificateFile();
  struct Case {
    std::vector<std::string> environment;
    int status;
  };
  const Case cases[] = {
      // Alone, without SSL_CERT_FILE.
      {{"SSL_CERT_FILE", "VORLY_CA_FILE=" + service.certificate()}, 0},
      // It wins over SSL_CERT_FILE: another certificate there does not matter...
      {{"SSL_CERT_FILE=" + otherCertificate, "VORLY_CA_FILE=" + service.certificate()}, 0},
      // ... and the right one there does not help when VORLY_CA_FILE names another.
      {{"VORLY_CA_FILE=" + otherCertificate}, 1},
      // Set but empty, it counts as not set.
      {{"VORLY_CA_FILE="}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.environment));
    RunResult run = vorly(a, {"ls"}, "", c.environment);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 1) {
      EXPECT_NE(run.err.find("certificate"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
