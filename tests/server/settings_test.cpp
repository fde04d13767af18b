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
  EXPECT_EQ(s.keepVersions, 10);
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
  EXPECT_EQ(parse({"--keep-versions=3"}, {{"VORLY_KEEP_VERSIONS", "5"}}).value().settings.keepVersions, 3);
  EXPECT_EQ(parse({}, {{"VORLY_KEEP_VERSIONS", "5"}}).value().settings.keepVersions, 5);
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

TEST(SettingsTest, VersionIsARequestNotAnError) {
  auto parsed = parse({"--data", "x", "--version", "--bogus"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed.value().version);
  EXPECT_FALSE(parsed.value().help);

  auto plain = parse({"--data", "x"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().version);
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
      {{"--keep-versions", "0"}, {}, "--keep-versions wants a number of versions above 0, not \"0\""},
      {{}, {{"VORLY_KEEP_VERSIONS", "ten"}},
       "VORLY_KEEP_VERSIONS: --keep-versions wants a number of versions above 0, not \"ten\""},
      {{"--cert", "c.pem"}, {}, "--cert and --key go together: give both, or neither for a self-signed certificate"},
      {{"--smtp-url", "smtps://m"}, {}, "--smtp-url needs --mail-from, the sender's address"},
      {{"--smtp-url", "http://m", "--mail-from", "a@b"}, {}, "--smtp-url wants an smtp:// or smtps:// URL"},
      {{"--data"}, {}, "--data wants a value"},
      {{"--data="}, {}, "--data wants a directory"},
      {{"--bogus"}, {}, "unknown option \"--bogus\""},
      {{"serve"}, {}, "unexpected argument \"serve\""},
      {{}, {{"VORLY_LISTEN", "nonsense"}}, "VORLY_LISTEN: --listen wants HOST:PORT, as in 127.0.0.1:8443, not \"nonsense\""},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args, c.environment);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
