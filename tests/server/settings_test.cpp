/*
 * Checks how the server's command line and environment variables turn into one set of settings.
 * The tests hand argument lists and a map standing for the environment to a small wrapper around
 * parseSettings, then read the result's settings, its help and version flags, or its error text.
 * Together they pin down the defaults, the precedence of options over variables and of both over
 * systemd credentials, and the exact wording of refusals. The last test leaves the parser aside
 * and covers the helpers that compare a given value with its default and warn of unknown
 * variables. The tests share no state, so they may run in any order.
 */
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "server/settings.hpp"
#include "server/startup_lines.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using server::parseSettings;

// Parses with `environment` as the variables that the lookup can see, so a VORLY_ variable of the
// test run is not found through it. A variable mapped to "" still counts as found, which is
// different from one that is absent.
Result<server::ParsedSettings> parse(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment = {}) {
  // The lookup holds `environment` by reference, and that map is often a temporary of the calling
  // expression. It may be used only while parseSettings runs and must not be stored in the result.
  return parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

// With no arguments and no variables, what remains is the built-in defaults. A change of default
// has to be made here too.
TEST(SettingsTest, DefaultsServeLoopbackOnTheClientsDefaultPort) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed.ok());
  // A reference into `parsed`, which must therefore outlive it. The ASSERT before it leaves the
  // test on a failed parse, so value() is reached only when there is one.
  const server::Settings& s = parsed.value().settings;
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.dataDir, "vorly-data");
  // 64 * 1024 * 1024 is 67108864, the number that the differsFromDefault test further down spells
  // out as text.
  EXPECT_EQ(s.maxUpload, 64u * 1024 * 1024);
  EXPECT_EQ(s.keepVersions, 10);
  EXPECT_TRUE(s.certificateFile.empty());
  EXPECT_TRUE(s.smtpUrl.empty());
  EXPECT_TRUE(s.database.empty());
  EXPECT_EQ(s.hashCost, server::HashCost::interactive);
  EXPECT_FALSE(parsed.value().help);
}

// Listen address, data folder and database are given both ways with different values, so a wrong
// precedence shows. The mail settings come from variables alone and must survive next to the
// options. Both spellings, "--name value" and "--name=value", are mixed on purpose of coverage.
TEST(SettingsTest, OptionsWinOverTheEnvironment) {
  auto parsed = parse({"--listen", "[::1]:9000", "--data=/srv/vorly", "--max-upload", "1000",
                       "--cert", "c.pem", "--key", "k.pem", "--database", "postgresql://db/vorly"},
                      {{"VORLY_LISTEN", "0.0.0.0:1"}, {"VORLY_DATA", "/elsewhere"},
                       {"VORLY_DATABASE", "sqlite:/elsewhere/vorly.db"},
                       {"VORLY_SMTP_URL", "smtps://mail.example.org"},
                       {"VORLY_MAIL_FROM", "vorly@example.org"}, {"VORLY_SMTP_USER", "u"},
                       {"VORLY_SMTP_PASSWORD", "p"}});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const server::Settings& s = parsed.value().settings;
  // The brackets of "[::1]:9000" only keep the address's own colons apart from the one before the
  // port. They are not part of the host.
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.dataDir, "/srv/vorly");
  EXPECT_EQ(s.maxUpload, 1000u);
  EXPECT_EQ(parse({"--keep-versions=3"}, {{"VORLY_KEEP_VERSIONS", "5"}}).value().settings.keepVersions, 3);
  EXPECT_EQ(parse({}, {{"VORLY_KEEP_VERSIONS", "5"}}).value().settings.keepVersions, 5);
  EXPECT_EQ(parse({}, {}).value().settings.walLimit, 64u * 1024 * 1024);
  // Both values lie above the least one accepted, 1048576, so the variable's 4194304 loses by
  // precedence and not because it is invalid.
  EXPECT_EQ(parse({"--wal-limit=2097152"}, {{"VORLY_WAL_LIMIT", "4194304"}}).value().settings.walLimit, 2097152u);
  EXPECT_EQ(parse({}, {}).value().settings.databaseTimeout, std::chrono::seconds(10));
  EXPECT_EQ(parse({"--database-timeout=3"}, {{"VORLY_DATABASE_TIMEOUT", "5"}}).value().settings.databaseTimeout,
            std::chrono::seconds(3));
  // A flag of the command line alone: in a unit's environment it would stay on.
  EXPECT_FALSE(parse({}, {{"VORLY_NEW_STORE", "1"}}).value().settings.newStore);
  // The option takes no value: the bare word turns the setting on.
  EXPECT_TRUE(parse({"--new-store"}, {}).value().settings.newStore);
  EXPECT_EQ(s.certificateFile, "c.pem");
  EXPECT_EQ(s.keyFile, "k.pem");
  EXPECT_EQ(s.smtpUrl, "smtps://mail.example.org");
  EXPECT_EQ(s.mailFrom, "vorly@example.org");
  EXPECT_EQ(s.smtpUser, "u");
  EXPECT_EQ(s.smtpPassword, "p");
  EXPECT_EQ(s.database, "postgresql://db/vorly");
}

TEST(SettingsTest, TheDatabaseComesFromTheEnvironmentToo) {
  auto parsed = parse({}, {{"VORLY_DATABASE", "postgres://al@db/vorly"}});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed.value().settings.database, "postgres://al@db/vorly");
}

TEST(SettingsTest, AbuseLimitsHaveDefaultsAPersonNeverMeets) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed.ok());
  const server::Settings& s = parsed.value().settings;
  EXPECT_TRUE(s.registrationOpen);
  EXPECT_EQ(s.failuresPerPair, 10u);
  EXPECT_EQ(s.failuresPerAddress, 200u);
  EXPECT_EQ(s.failuresPerAccount, 100u);
  EXPECT_EQ(s.registrationsPerAddress, 20u);
  EXPECT_EQ(s.resetRequestsPerAddress, 20u);
  // Zero is the state of "not given" here: --hash-waiters accepts numbers from 1 up only, as the
  // refusals below show, so a user's value cannot be confused with it.
  EXPECT_EQ(s.hashesAtOnce, 0u);
  EXPECT_EQ(s.hashWaiters, 0u);
  EXPECT_EQ(s.maxFiles, 10000u);
  // 1 GiB, or 1073741824 bytes: room for sixteen uploads of the default greatest size, 64 MiB.
  EXPECT_EQ(s.maxAccountBytes, 1024ull * 1024 * 1024);
  EXPECT_EQ(s.maxSessions, 100u);
}

// Runs the numeric limits through one table, so that a new limit needs only a row to have its
// variable, its option and their precedence checked.
TEST(SettingsTest, AbuseLimitsComeFromOptionsOrTheEnvironment) {
  struct Case {
    std::string option;
    std::string environment;
    // Reads the setting that the row is about. Widening to 64 bits lets one signature serve fields
    // of different unsigned types.
    std::function<std::uint64_t(const server::Settings&)> field;
  };
  const Case cases[] = {
      {"failures-per-pair", "VORLY_FAILURES_PER_PAIR",
       [](const server::Settings& s) { return s.failuresPerPair; }},
      {"failures-per-address", "VORLY_FAILURES_PER_ADDRESS",
       [](const server::Settings& s) { return s.failuresPerAddress; }},
      {"failures-per-account", "VORLY_FAILURES_PER_ACCOUNT",
       [](const server::Settings& s) { return s.failuresPerAccount; }},
      {"registrations-per-address", "VORLY_REGISTRATIONS_PER_ADDRESS",
       [](const server::Settings& s) { return s.registrationsPerAddress; }},
      {"reset-requests-per-address", "VORLY_RESET_REQUESTS_PER_ADDRESS",
       [](const server::Settings& s) { return s.resetRequestsPerAddress; }},
      {"hashes-at-once", "VORLY_HASHES_AT_ONCE", [](const server::Settings& s) { return s.hashesAtOnce; }},
      {"hash-waiters", "VORLY_HASH_WAITERS", [](const server::Settings& s) { return s.hashWaiters; }},
      {"max-files", "VORLY_MAX_FILES", [](const server::Settings& s) { return s.maxFiles; }},
      {"max-account-bytes", "VORLY_MAX_ACCOUNT_BYTES",
       [](const server::Settings& s) { return s.maxAccountBytes; }},
      {"max-sessions", "VORLY_MAX_SESSIONS", [](const server::Settings& s) { return s.maxSessions; }},
  };
  // 7 and 8 are the default of none of these limits, so a value that was ignored cannot pass for
  // one that was read. The option is parsed with the variable still set to 7, and 8 must win.
  for (const Case& c : cases) {
    // Names the row in failure messages. An ASSERT that fails in the loop ends the whole test, so
    // the rows after it are not tried.
    SCOPED_TRACE(c.option);
    auto fromEnvironment = parse({}, {{c.environment, "7"}});
    ASSERT_TRUE(fromEnvironment.ok()) << fromEnvironment.error().text;
    EXPECT_EQ(c.field(fromEnvironment.value().settings), 7u);
    auto fromOption = parse({"--" + c.option, "8"}, {{c.environment, "7"}});
    ASSERT_TRUE(fromOption.ok()) << fromOption.error().text;
    EXPECT_EQ(c.field(fromOption.value().settings), 8u);
  }
  // Registration takes a word and not a number, so it is checked outside the table. The last case
  // opens it against a variable that closes it, which shows that the option wins in that direction
  // too.
  EXPECT_FALSE(parse({"--registration", "closed"}).value().settings.registrationOpen);
  EXPECT_FALSE(parse({}, {{"VORLY_REGISTRATION", "closed"}}).value().settings.registrationOpen);
  EXPECT_TRUE(
      parse({"--registration=open"}, {{"VORLY_REGISTRATION", "closed"}}).value().settings.registrationOpen);
}

// A help word ends the checking of arguments: "--bogus" after it would be refused on its own, yet
// the parse succeeds. The "--data x" before it shows that help need not come first.
TEST(SettingsTest, HelpIsARequestNotAnError) {
  for (const char* word : {"--help", "-h", "-help"}) {
    auto parsed = parse({"--data", "x", word, "--bogus"});
    ASSERT_TRUE(parsed.ok()) << word;
    EXPECT_TRUE(parsed.value().help);
  }
}

// As with help, the unknown option that follows is not reported. The two flags stay separate, so a
// caller can tell which was asked for.
TEST(SettingsTest, VersionIsARequestNotAnError) {
  auto parsed = parse({"--data", "x", "--version", "--bogus"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed.value().version);
  EXPECT_FALSE(parsed.value().help);

  auto plain = parse({"--data", "x"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().version);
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
  // Zero stands for "not given", since --workers itself accepts 1 to 1000000 only.
  EXPECT_EQ(d.workers, 0u);
  EXPECT_EQ(d.workQueue, 1024u);
  EXPECT_EQ(d.minRate, 16384u);
  EXPECT_EQ(d.rateGrace, 10s);
  EXPECT_EQ(d.maxUnauthenticatedBodies, 256u);

  // The numbers 1 to 14 are each used for one setting, and none is that setting's default, so a
  // value stored in the wrong field or dropped is noticed. Stop timeout (5) and rate grace (13)
  // come from variables alone.
  auto parsed = parse({"--handshake-timeout", "1", "--head-timeout=2", "--body-timeout", "3", "--write-timeout", "4",
                       "--idle-timeout", "6", "--max-requests-per-connection", "7", "--max-connections", "8",
                       "--max-connections-per-address", "9", "--workers", "10", "--work-queue", "11",
                       "--min-rate", "12", "--max-unauthenticated-bodies", "14"},
                      {{"VORLY_STOP_TIMEOUT", "5"}, {"VORLY_IDLE_TIMEOUT", "99"}, {"VORLY_RATE_GRACE", "13"}});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const server::Settings& s = parsed.value().settings;
  EXPECT_EQ(s.handshakeTimeout, 1s);
  EXPECT_EQ(s.headTimeout, 2s);
  EXPECT_EQ(s.bodyTimeout, 3s);
  EXPECT_EQ(s.writeTimeout, 4s);
  EXPECT_EQ(s.stopTimeout, 5s);
  // The option's 6 wins over the variable's 99.
  EXPECT_EQ(s.idleTimeout, 6s);
  EXPECT_EQ(s.maxRequestsPerConnection, 7u);
  EXPECT_EQ(s.maxConnections, 8u);
  EXPECT_EQ(s.maxConnectionsPerAddress, 9u);
  EXPECT_EQ(s.workers, 10u);
  EXPECT_EQ(s.workQueue, 11u);
  EXPECT_EQ(s.minRate, 12u);
  EXPECT_EQ(s.rateGrace, 13s);
  EXPECT_EQ(s.maxUnauthenticatedBodies, 14u);
}

// Compares whole messages, so any change of wording must be made here as well. A value that came
// from a variable is refused with the option's message behind the variable's name and a colon.
TEST(SettingsTest, BadValuesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string error;
  };
  // Several rows sit just outside a range: 0 and 86401 seconds against 1 to 86400. Others break a
  // rule between options, such as --cert without a key or --smtp-url without a sender. The mysql
  // row has a password in its URL, and the expected message does not quote the value, so quoting
  // it would fail the test.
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
      {{"--wal-limit", "1000"}, {}, "--wal-limit wants a whole number from 1048576 up, not \"1000\""},
      {{"--database-timeout", "0"}, {}, "--database-timeout wants a number of seconds from 1 to 86400, not \"0\""},
      {{"--cert", "c.pem"}, {}, "--cert and --key (VORLY_KEY) go together: give both, or neither for a self-signed certificate"},
      {{"--smtp-url", "smtps://m"}, {}, "--smtp-url needs --mail-from (VORLY_MAIL_FROM), the sender's address"},
      {{"--smtp-url", "http://m", "--mail-from", "a@b"}, {}, "--smtp-url wants an smtp:// or smtps:// URL"},
      {{"--data"}, {}, "--data wants a value"},
      {{"--data="}, {}, "--data wants a directory"},
      {{"--bogus"}, {}, "unknown option \"--bogus\""},
      {{"serve"}, {}, "unexpected argument \"serve\""},
      {{"--database", "mysql://al:secret@db"}, {}, "--database wants sqlite:PATH or a postgresql:// (or postgres://) URL"},
      {{}, {{"VORLY_DATABASE", "sqlite:"}}, "VORLY_DATABASE: --database wants a file after sqlite:, as in sqlite:/var/lib/vorly/vorly.db"},
      {{}, {{"VORLY_LISTEN", "nonsense"}}, "VORLY_LISTEN: --listen wants HOST:PORT, as in 127.0.0.1:8443, not \"nonsense\""},
      {{"--registration", "Open"}, {}, "--registration wants open or closed, not \"Open\""},
      {{"--failures-per-pair", "0"}, {}, "--failures-per-pair wants a whole number from 1 up, not \"0\""},
      {{"--max-files", "-1"}, {}, "--max-files wants a whole number from 1 up, not \"-1\""},
      {{"--max-account-bytes", "1G"}, {}, "--max-account-bytes wants a whole number from 1 up, not \"1G\""},
      {{"--hash-waiters="}, {}, "--hash-waiters wants a whole number from 1 up, not \"\""},
      {{}, {{"VORLY_MAX_SESSIONS", "many"}},
       "VORLY_MAX_SESSIONS: --max-sessions wants a whole number from 1 up, not \"many\""},
      {{"--head-timeout", "0"}, {}, "--head-timeout wants a number of seconds from 1 to 86400, not \"0\""},
      {{"--idle-timeout", "1.5"}, {}, "--idle-timeout wants a number of seconds from 1 to 86400, not \"1.5\""},
      {{"--body-timeout", "86401"}, {}, "--body-timeout wants a number of seconds from 1 to 86400, not \"86401\""},
      {{"--max-connections", "-1"}, {}, "--max-connections wants a number from 1 to 1000000, not \"-1\""},
      {{"--work-queue", "0"}, {}, "--work-queue wants a number from 1 to 1000000, not \"0\""},
      {{}, {{"VORLY_WORKERS", "many"}}, "VORLY_WORKERS: --workers wants a number from 1 to 1000000, not \"many\""},
      {{"--min-rate", "0"}, {}, "--min-rate wants a whole number from 1 up, not \"0\""},
      {{"--rate-grace", "0"}, {}, "--rate-grace wants a number of seconds from 1 to 86400, not \"0\""},
      {{"--max-unauthenticated-bodies", "0"}, {},
       "--max-unauthenticated-bodies wants a number from 1 to 1000000, not \"0\""},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args, c.environment);
    // Checked first because error() is meaningful only for a failed parse. The expected text tells
    // which row was wrongly accepted.
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(SettingsTest, TrustedBalancersComeFromOptionsOrTheEnvironment) {
  EXPECT_TRUE(parse({}).value().settings.proxyProtocolFrom.empty());
  auto fromEnvironment = parse({}, {{"VORLY_PROXY_PROTOCOL_FROM", "10.0.0.0/8,2001:db8::/32"}});
  ASSERT_TRUE(fromEnvironment.ok()) << fromEnvironment.error().text;
  // One variable holds the whole list, split at commas, and IPv4 and IPv6 ranges may be mixed.
  EXPECT_EQ(fromEnvironment.value().settings.proxyProtocolFrom.size(), 2u);
  auto fromOption = parse({"--proxy-protocol-from", "192.0.2.1"}, {{"VORLY_PROXY_PROTOCOL_FROM", "10.0.0.0/8"}});
  ASSERT_TRUE(fromOption.ok()) << fromOption.error().text;
  ASSERT_EQ(fromOption.value().settings.proxyProtocolFrom.size(), 1u);
  // An address without a prefix length means that single host: all 32 bits of an IPv4 address must
  // match.
  EXPECT_EQ(fromOption.value().settings.proxyProtocolFrom[0].prefixLength, 32u);
  // An empty option is a valid value here, unlike "--data=" or "--hash-waiters=": it clears the
  // list that the variable would have set.
  EXPECT_TRUE(parse({"--proxy-protocol-from="}, {{"VORLY_PROXY_PROTOCOL_FROM", "10.0.0.0/8"}})
                  .value().settings.proxyProtocolFrom.empty());
  auto bad = parse({"--proxy-protocol-from", "10.0.0.0/8,lb.internal"});
  ASSERT_FALSE(bad.ok());
  // The message quotes only the item that could not be read, not the whole list, and one bad item
  // refuses the list even after a good one.
  EXPECT_EQ(bad.error().text, "--proxy-protocol-from wants CIDRs such as 10.0.0.0/8 or 2001:db8::/32, "
                              "separated by commas, not \"lb.internal\"");
  auto badEnvironment = parse({}, {{"VORLY_PROXY_PROTOCOL_FROM", "10.0.0.0/40"}});
  ASSERT_FALSE(badEnvironment.ok());
  // rfind from position 0 gives 0 only when the text starts with this prefix. The range itself is
  // refused because an IPv4 prefix cannot exceed 32 bits.
  EXPECT_EQ(badEnvironment.error().text.rfind("VORLY_PROXY_PROTOCOL_FROM: --proxy-protocol-from wants", 0), 0u);
}

}  // namespace

namespace {

// systemd's credentials fill in the certificate and key that neither an
// option nor a variable gave; one given otherwise wins.
TEST(SettingsTest, TheTlsPairMayComeFromSystemdCredentials) {
  server_testing::TempDir credentials;
  // "pem" is no real certificate or key: parsing settles on the paths and does not look at what
  // the files contain.
  for (const char* name : {"tls-cert", "tls-key"}) testing_support::writeFile(credentials.path() + "/" + name, "pem");
  std::string folder = credentials.path();
  auto both = parse({}, {{"CREDENTIALS_DIRECTORY", folder}});
  ASSERT_TRUE(both.ok()) << both.error().text;
  EXPECT_EQ(both.value().settings.certificateFile, folder + "/tls-cert");
  EXPECT_EQ(both.value().settings.keyFile, folder + "/tls-key");

  // The two halves are filled in separately: the option's certificate stays, although the folder
  // has a tls-cert, and the key still comes from the folder.
  auto keyOnly = parse({"--cert", "/etc/ssl/chain.pem"}, {{"CREDENTIALS_DIRECTORY", folder}});
  ASSERT_TRUE(keyOnly.ok());
  EXPECT_EQ(keyOnly.value().settings.certificateFile, "/etc/ssl/chain.pem");
  EXPECT_EQ(keyOnly.value().settings.keyFile, folder + "/tls-key");

  // With the key gone, only the certificate is found and the rule that the two go together
  // applies. The message names the credential as the source, since no --cert was given.
  std::filesystem::remove(folder + "/tls-key");
  auto missing = parse({}, {{"CREDENTIALS_DIRECTORY", folder}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text,
            "the systemd credential tls-cert and --key (VORLY_KEY) go together: give both, or neither for a "
            "self-signed certificate");
  // A credentials folder that does not exist counts as holding none, so the parse succeeds without
  // a certificate.
  EXPECT_TRUE(parse({}, {{"CREDENTIALS_DIRECTORY", folder + "/none"}}).value().settings.certificateFile.empty());
}

// The braces hold an option's name without dashes, its value as text, and the variable it came
// from, or "" for none.
TEST(SettingsTest, AGivenValueDiffersFromTheDefaultOnlyWhenItChangesSomething) {
  EXPECT_TRUE(server::differsFromDefault({"max-upload", "1000", ""}));
  // 67108864 is the default of 64 MiB written out, so giving it changes nothing, whichever way it
  // was given.
  EXPECT_FALSE(server::differsFromDefault({"max-upload", "67108864", "VORLY_MAX_UPLOAD"}));
  EXPECT_FALSE(server::differsFromDefault({"keep-versions", "10", ""}));
  // A name that is no option counts as no difference, not as an error.
  EXPECT_FALSE(server::differsFromDefault({"no-such-option", "1", ""}));
  EXPECT_TRUE(server::isSettingVariable("VORLY_LISTEN"));
  EXPECT_TRUE(server::isSettingVariable("VORLY_SMTP_PASSWORD"));
  EXPECT_FALSE(server::isSettingVariable("VORLY_LISTN"));
  // Five names give one warning. PATH lacks the VORLY_ prefix, VORLY_SERVICE_URL has it but is
  // passed over in silence, and only the misspelt VORLY_LISTN is reported.
  EXPECT_EQ(server::unknownVariableWarnings({"PATH", "VORLY_LISTEN", "VORLY_LISTN", "VORLY_SERVICE_URL",
                                             "VORLY_SMTP_USER"}),
            std::vector<std::string>{
                "VORLY_LISTN is no setting of vorly-server and is ignored; --help lists the settings"});
}

}  // namespace
