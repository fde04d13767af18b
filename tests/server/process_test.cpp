// The built vorly-server as its operator runs it: options, first start,
// signals, and a kill at any moment losing nothing acknowledged.
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

// Starts the built server as a child process in each test and judges it by its exit status, its
// collected output and its answers over HTTPS. Where a test needs a running service,
// waitUntilListening comes first: listening on port 0 lets the system pick a free port, and
// clients need the number it returns. Clients then trust the certificate found under the data
// folder's tls directory. Tests that check a whole output or an orderly end send a signal and call
// wait before they compare.
std::vector<std::string> serveArgs(const std::string& dataDir) {
  return {"--listen", "127.0.0.1:0", "--data", dataDir};
}

TEST(ServerProcessTest, HelpListsTheOptions) {
  ServerProcess server({"--help"});
  EXPECT_EQ(server.wait(), 0);
  for (const char* option :
       {"--listen", "--data", "--cert", "--key", "--max-upload", "--smtp-url", "--mail-from",
        "VORLY_SMTP_PASSWORD", "--registration", "--failures-per-pair", "--failures-per-address",
        "--failures-per-account", "--registrations-per-address", "--reset-requests-per-address",
        "--hashes-at-once", "--hash-waiters", "--max-files", "--max-account-bytes", "--max-sessions",
        "add-account EMAIL"}) {
    EXPECT_NE(server.out.find(option), std::string::npos) << option;
  }
}

TEST(ServerProcessTest, VersionPrintsTheRelease) {
  ServerProcess server({"--version"});
  EXPECT_EQ(server.wait(), 0);
  // VORLY_VERSION has to be a string literal macro, since it is joined to its neighbours at
  // compile time. The comparison is exact, so one extra line of output fails the test.
  EXPECT_EQ(server.out, "vorly-server " VORLY_VERSION "\n");
  EXPECT_EQ(server.err, "");
}

TEST(ServerProcessTest, BadOptionsEndWithStatus2) {
  ServerProcess server({"--listen", "nowhere"});
  // Status 2 is for options that cannot be understood; a start that fails later, as with an
  // address in use, ends with 1.
  EXPECT_EQ(server.wait(), 2);
  EXPECT_EQ(server.err,
            "vorly-server: --listen wants HOST:PORT, as in 127.0.0.1:8443, not \"nowhere\"\n"
            "Run 'vorly-server --help' for the options.\n");
  EXPECT_EQ(server.out, "");
}

TEST(ServerProcessTest, FirstStartMakesACertificateAndSaysHowToTrustIt) {
  TempDir data;
  std::string certificate = data.path() + "/tls/cert.pem";
  {
    ServerProcess server(serveArgs(data.path()));
    int port = server.waitUntilListening();
    ASSERT_GT(port, 0) << server.err;
    EXPECT_NE(server.out.find("Made a self-signed certificate for localhost and 127.0.0.1: " + certificate),
              std::string::npos) << server.out;
    EXPECT_NE(server.out.find("Clients trust it with VORLY_CA_FILE=" + certificate + "\n"), std::string::npos);
    EXPECT_NE(server.out.find("listening on https://127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);
    struct stat key;
    ASSERT_EQ(::stat((data.path() + "/tls/key.pem").c_str(), &key), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be 0600: the
    // private key is readable and writable by its owner alone.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(Caller(port, certificate).registerAccount("al@example.org", "password1").status, 200);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.out.find("stopped\n"), std::string::npos);
  }
  // Kept from the first run to compare after the second start. A client that trusts this very file
  // would refuse a newly made certificate, so a restart must leave its bytes unchanged.
  std::string before = testing_support::readFile(certificate);
  ServerProcess again(serveArgs(data.path()));
  ASSERT_GT(again.waitUntilListening(), 0);
  EXPECT_NE(again.out.find("Using the self-signed certificate " + certificate), std::string::npos);
  EXPECT_EQ(testing_support::readFile(certificate), before);
  // The first run was ended by SIGTERM; SIGINT has to give the same status 0.
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
}

TEST(ServerProcessTest, SettingsComeFromTheEnvironmentToo) {
  TempDir data;
  // The argument list is empty, so the address, the folder and the upload limit can reach the
  // server through these variables alone.
  ServerProcess server({}, {"VORLY_LISTEN=127.0.0.1:0", "VORLY_DATA=" + data.path(), "VORLY_MAX_UPLOAD=10"});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  Caller api(port, data.path() + "/tls/cert.pem");
  std::string token = api.registerAccount("al@example.org", "password1").body;
  // Eleven bytes against a limit of ten: one byte over is enough for the 413.
  Answer answer = api.add(token, "k", "~/k", std::string(11, 'x'));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "The file is too large: this service accepts at most 10 bytes.");
}

TEST(ServerProcessTest, TheAccessLogHasOneEscapedLinePerRequest) {
  TempDir data;
  ServerProcess server(serveArgs(data.path()));
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  std::string certificate = data.path() + "/tls/cert.pem";
  std::string token = Caller(port, certificate).newAccount("al@example.org");
  // Bytes beyond ASCII in the target, and a second request on the connection.
  TlsConnection connection(port, certificate);
  // Both requests go out in one send, so the server has to answer them in order from the same
  // connection. In the literal, the percent sign ends the hex escape before it, which leaves %20
  // as three plain characters.
  ASSERT_TRUE(connection.send(requestBytes("GET", "/files/caf\xc3\xa9%20x", {{"Authorization", token}}, "", true) +
                              requestBytes("GET", "/files", {{"Authorization", token}})));
  EXPECT_EQ(connection.readAnswer().status, 404);
  EXPECT_EQ(connection.readAnswer().status, 200);
  ASSERT_TRUE(server.waitForLine("20"));
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);
  std::vector<std::string> lines;
  // Starts at the listening line because a first start prints lines about its certificate before
  // it. The wait above has already ended the process, so the text is complete.
  std::istringstream out(server.out.substr(server.out.find("listening on")));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << server.out;
  EXPECT_EQ(lines.back(), "stopped");
  // The time and the duration differ from run to run, so only their shape is checked. The four
  // groups capture the parts that are compared: for the second request GET, the target, 404 and
  // 22.
  const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 (\S+) (\S+) (\d+) (\d+) \d+ms)");
  const char* expected[][4] = {{"POST", "/accounts", "200", "43"},
                               {"GET", "/files/caf\\xc3\\xa9%20x", "404", "22"},
                               {"GET", "/files", "200", "2"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i + 1]);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[i + 1], parts, kLine));
    // Group 0 of a match is the whole line, hence the offset of one. The raw bytes of the target
    // must appear as the text \xc3\xa9, while %20 stays as it was sent.
    for (int part = 0; part < 4; ++part) EXPECT_EQ(parts[part + 1], expected[i][part]);
  }
}

TEST(ServerProcessTest, AnAddressInUseIsReported) {
  TempDir data;
  ServerProcess first(serveArgs(data.path()));
  int port = first.waitUntilListening();
  ASSERT_GT(port, 0);
  TempDir other;
  // The first server is still running and holds the port. The second gets its own data folder, so
  // the address is all they contend for.
  ServerProcess second({"--listen", "127.0.0.1:" + std::to_string(port), "--data", other.path()});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err.find("vorly-server: cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos) << second.err;
}

TEST(ServerProcessTest, AnUnusableCertificateIsReported) {
  TempDir data;
  std::string garbage = data.path() + "/garbage.pem";
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // server reads it.
  std::ofstream(garbage) << "not a certificate\n";
  std::string missing = data.path() + "/missing.pem";
  struct Case {
    std::string certificate, key, error;
  };
  // The second case shows the order of the checks: the certificate is garbage, yet the missing key
  // is what gets reported, so both files are read before their contents are judged. Only the third
  // case, with two readable files, reaches the message about PEM.
  const Case cases[] = {
      {missing, garbage, "vorly-server: cannot read " + missing + ": no such file or directory\n"},
      {garbage, missing, "vorly-server: cannot read " + missing + ": no such file or directory\n"},
      {garbage, garbage,
       "vorly-server: cannot use the TLS certificate " + garbage + " with the key " + garbage +
           ": they must be a PEM certificate and its PEM private key\n"},
  };
  for (const Case& c : cases) {
    ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path() + "/data", "--cert", c.certificate,
                          "--key", c.key});
    EXPECT_EQ(server.wait(), 1);
    // The expected texts carry no times, so the output goes through withoutTimes before the exact
    // comparison.
    EXPECT_EQ(withoutTimes(server.err), c.error);
  }
}

// Started again on the same data folder, after a stop and after a kill
// right after it acknowledged changes, the service has every account,
// session and file as it last acknowledged them.
TEST(ServerProcessTest, ARestartedServiceLosesNothingItAcknowledged) {
  TempDir data;
  std::string certificate = data.path() + "/tls/cert.pem";
  std::string token;
  {
    ServerProcess server(serveArgs(data.path()));
    int port = server.waitUntilListening();
    ASSERT_GT(port, 0) << server.err;
    Caller api(port, certificate);
    // This one token serves all three runs, which is how the test shows that a session outlives
    // both the stop and the kill.
    token = api.newAccount("al@example.org");
    ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "set nu\n").status, 200);
    ASSERT_EQ(api.push(token, "vimrc", "set nonu\n").status, 200);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
  }
  {
    ServerProcess server(serveArgs(data.path()));
    int port = server.waitUntilListening();
    ASSERT_GT(port, 0) << server.err;
    Caller api(port, certificate);
    Answer fetched = api.fetch(token, "vimrc");
    EXPECT_EQ(fetched.body, "set nonu\n");
    // The push replaced the contents only; the default path given with the add has to survive it
    // and the restart.
    EXPECT_EQ(fetched.header("Default-Path"), "~/.vimrc");
    // Logging in with capitals shows that the stored account is still found whatever the case of
    // the address.
    EXPECT_EQ(api.login("AL@example.org", "password1").status, 200);
    EXPECT_EQ(api.registerAccount("al@example.org", "password1").status, 409);

    // Two adds, a push and a removal, each acknowledged with 200 before the kill, so that every
    // kind of file change is covered.
    ASSERT_EQ(api.add(token, "gitconfig", "~/.gitconfig", "one").status, 200);
    ASSERT_EQ(api.add(token, "zshrc", "~/.zshrc", "two").status, 200);
    ASSERT_EQ(api.push(token, "vimrc", "three").status, 200);
    ASSERT_EQ(api.remove(token, "zshrc").status, 200);
    // SIGKILL cannot be caught, so nothing can be written out on the way down; whatever the next
    // run finds was stored before.
    server.signal(SIGKILL);
    // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(server.wait(), 128 + SIGKILL);
  }
  ServerProcess server(serveArgs(data.path()));
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  Caller api(port, certificate);
  EXPECT_EQ(api.fetch(token, "gitconfig").body, "one");
  EXPECT_EQ(api.fetch(token, "vimrc").body, "three");
  // A removal counts as an acknowledged change too: the file must not come back after the kill.
  EXPECT_EQ(api.fetch(token, "zshrc").status, 404);
  EXPECT_EQ(api.login("al@example.org", "password1").status, 200);
}

}  // namespace
