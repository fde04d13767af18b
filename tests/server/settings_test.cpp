#include <map>

#include <gtest/gtest.h>

#include "server/settings.hpp"

namespace {

using server::parseSettings;

Result<server::ParsedSettings> parse(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment = {}) {
  return parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

TEST(SettingsTest, DefaultsServeLoopbackOnTheClientsDefaultPort) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed.ok());
  const server::Settings& s = parsed.value().settings;
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.dataDir, "vorly-data");
  EXPECT_EQ(s.maxUpload, 64u * 1024 * 1024);
  EXPECT_TRUE(s.certificateFile.empty());
  EXPECT_TRUE(s.smtpUrl.empty());
  EXPECT_EQ(s.hashCost, server::HashCost::interactive);
  EXPECT_FALSE(parsed.value().help);
}

TEST(SettingsTest, OptionsWinOverTheEnvironment) {
  auto parsed = parse({"--listen", "[::1]:9000", "--data=/srv/vorly", "--max-upload", "1000",
                       "--cert", "c.pem", "--key", "k.pem"},
                      {{"VORLY_LISTEN", "0.0.0.0:1"}, {"VORLY_DATA", "/elsewhere"},
                       {"VORLY_SMTP_URL", "smtps://mail.example.org"},
                       {"VORLY_MAIL_FROM", "vorly@example.org"}, {"VORLY_SMTP_USER", "u"},
                       {"VORLY_SMTP_PASSWORD", "p"}});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const server::Settings& s = parsed.value().settings;
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.dataDir, "/srv/vorly");
  EXPECT_EQ(s.maxUpload, 1000u);
  EXPECT_EQ(s.certificateFile, "c.pem");
  EXPECT_EQ(s.keyFile, "k.pem");
  EXPECT_EQ(s.smtpUrl, "smtps://mail.example.org");
  EXPECT_EQ(s.mailFrom, "vorly@example.org");
  EXPECT_EQ(s.smtpUser, "u");
  EXPECT_EQ(s.smtpPassword, "p");
}

TEST(SettingsTest, HelpIsARequestNotAnError) {
  for (const char* word : {"--help", "-h", "-help"}) {
    auto parsed = parse({"--data", "x", word, "--bogus"});
    ASSERT_TRUE(parsed.ok()) << word;
    EXPECT_TRUE(parsed.value().help);
  }
}

TEST(SettingsTest, TransportDeadlinesAndCapsHaveDefaultsAndOptions) {
  using namespace std::chrono_literals;
  auto defaults = parse({});
  ASSERT_TRUE(defaults.ok());
  const server::Settings& d = defaults.value().settings;
  EXPECT_EQ(d.handshakeTimeout, 10s);
  EXPECT_EQ(d.headTimeout, 10s);
  EXPECT_EQ(d.bodyTimeout, 30s);
  EXPECT_EQ(d.writeTimeout, 30s);
  EXPECT_EQ(d.idleTimeout, 5s);
  EXPECT_EQ(d.stopTimeout, 10s);
  EXPECT_EQ(d.maxRequestsPerConnection, 1000u);
  EXPECT_EQ(d.maxConnections, 4096u);
  EXPECT_EQ(d.maxConnectionsPerAddress, 128u);
  EXPECT_EQ(d.workers, 0u);
  EXPECT_EQ(d.workQueue, 1024u);

  auto parsed = parse({"--handshake-timeout", "1", "--head-timeout=2", "--body-timeout", "3", "--write-timeout", "4",
                       "--idle-timeout", "6", "--max-requests-per-connection", "7", "--max-connections", "8",
                       "--max-connections-per-address", "9", "--workers", "10", "--work-queue", "11"},
                      {{"VORLY_STOP_TIMEOUT", "5"}, {"VORLY_IDLE_TIMEOUT", "99"}});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const server::Settings& s = parsed.value().settings;
  EXPECT_EQ(s.handshakeTimeout, 1s);
  EXPECT_EQ(s.headTimeout, 2s);
  EXPECT_EQ(s.bodyTimeout, 3s);
  EXPECT_EQ(s.writeTimeout, 4s);
  EXPECT_EQ(s.stopTimeout, 5s);
  EXPECT_EQ(s.idleTimeout, 6s);
  EXPECT_EQ(s.maxRequestsPerConnection, 7u);
  EXPECT_EQ(s.maxConnections, 8u);
  EXPECT_EQ(s.maxConnectionsPerAddress, 9u);
  EXPECT_EQ(s.workers, 10u);
  EXPECT_EQ(s.workQueue, 11u);
}

TEST(SettingsTest, BadValuesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string error;
  };
  const Case cases[] = {
      {{"--listen", "8443"}, {}, "--listen wants HOST:PORT, as in 127.0.0.1:8443, not \"8443\""},
      {{"--listen", ":8443"}, {}, "--listen wants a host before the port, as in 127.0.0.1:8443"},
      {{"--listen", "localhost:70000"}, {}, "--listen wants a port from 0 to 65535, not \"70000\""},
      {{"--listen", "localhost:8x"}, {}, "--listen wants a port from 0 to 65535, not \"8x\""},
      {{"--max-upload", "0"}, {}, "--max-upload wants a number of bytes above 0, not \"0\""},
      {{"--max-upload", "64M"}, {}, "--max-upload wants a number of bytes above 0, not \"64M\""},
      {{"--cert", "c.pem"}, {}, "--cert and --key go together: give both, or neither for a self-signed certificate"},
      {{"--smtp-url", "smtps://m"}, {}, "--smtp-url needs --mail-from, the sender's address"},
      {{"--smtp-url", "http://m", "--mail-from", "a@b"}, {}, "--smtp-url wants an smtp:// or smtps:// URL"},
      {{"--data"}, {}, "--data wants a value"},
      {{"--data="}, {}, "--data wants a directory"},
      {{"--bogus"}, {}, "unknown option \"--bogus\""},
      {{"serve"}, {}, "unexpected argument \"serve\""},
      {{}, {{"VORLY_LISTEN", "nonsense"}}, "VORLY_LISTEN: --listen wants HOST:PORT, as in 127.0.0.1:8443, not \"nonsense\""},
      {{"--head-timeout", "0"}, {}, "--head-timeout wants a number of seconds from 1 to 86400, not \"0\""},
      {{"--idle-timeout", "1.5"}, {}, "--idle-timeout wants a number of seconds from 1 to 86400, not \"1.5\""},
      {{"--body-timeout", "86401"}, {}, "--body-timeout wants a number of seconds from 1 to 86400, not \"86401\""},
      {{"--max-connections", "-1"}, {}, "--max-connections wants a number from 1 to 1000000, not \"-1\""},
      {{"--work-queue", "0"}, {}, "--work-queue wants a number from 1 to 1000000, not \"0\""},
      {{}, {{"VORLY_WORKERS", "many"}}, "VORLY_WORKERS: --workers wants a number from 1 to 1000000, not \"many\""},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args, c.environment);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
