/*
 * Turns environment variables and command-line arguments into one checked Settings value. The
 * table kOptions ties an option's name and variable to a function that validates the text and
 * stores it. parseSettings sends the environment through that table first and the arguments
 * second, so a later value overwrites an earlier one, and the options applied are noted in `given`
 * with their source. Then takeCredentials fills in a missing certificate or key, and last
 * checkTogether judges what depends on the final values. differsFromDefault and isSettingVariable
 * read the same table, while the help text is written by hand beside it.
 */
#include "server/settings.hpp"

#include <unistd.h>
#include <charconv>
#include <string_view>

#include "server/store/database_url.hpp"

namespace server {
namespace {

// One row of kOptions. It holds views and a plain function pointer, so that the whole table can be
// constexpr; a lambda in a row must therefore capture nothing.
struct Option {
  std::string_view name;         // without the leading dashes
  std::string_view environment;  // the variable that also sets it
  // Checks the text and stores it. The functions in the table write to the settings only once
  // their checks have passed, so an error leaves the settings as they were.
  Status (*apply)(Settings&, const std::string&);
};

// Splits HOST:PORT at the last colon, so the colons inside a bracketed IPv6 address stay with the
// host: "[::1]:8443" gives host "::1" and port 8443. Unlike applyMetricsListen, it insists on a
// host.
Status applyListen(Settings& settings, const std::string& value) {
  auto colon = value.rfind(':');
  // Refuses a value without a colon and one that ends in it, so the port below has at least one
  // character.
  if (colon == std::string::npos || colon + 1 == value.size()) {
    return Error{"--listen wants HOST:PORT, as in 127.0.0.1:8443, not \"" + value + "\""};
  }
  std::string host = value.substr(0, colon);
  // The brackets only separate an IPv6 address from its port and are not part of the host that is
  // stored. "[]:8443" becomes an empty host here, which is why the test for emptiness comes after
  // this step.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error{"--listen wants a host before the port, as in 127.0.0.1:8443"};
  std::string_view port(value.data() + colon + 1, value.size() - colon - 1);
  int number = -1;
  auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit and still reports success, so `end`
  // must be compared too: "80x" yields 80 with `end` at the x and is refused. The number is
  // signed, so "-1" parses and needs the lower bound. Port 0 passes and means any free port.
  if (failure != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
    return Error{"--listen wants a port from 0 to 65535, not \"" + std::string(port) + "\""};
  }
  settings.host = host;
  settings.port = number;
  return Status::success();
}

// Takes plain bytes without a unit: "64M" stops at the M and is refused. A minus sign does not
// parse for an unsigned type, and a number too large for size_t comes back as a failure instead of
// wrapping round.
Status applyMaxUpload(Settings& settings, const std::string& value) {
  std::size_t number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (failure != std::errc() || end != value.data() + value.size() || number == 0) {
    return Error{"--max-upload wants a number of bytes above 0, not \"" + value + "\""};
  }
  settings.maxUpload = number;
  return Status::success();
}

Status applyKeepVersions(Settings& settings, const std::string& value) {
  int number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The current version counts as one of those kept, so 1 is the smallest number that makes sense.
  // Since int is signed, "-3" parses and it is this bound that refuses it.
  if (failure != std::errc() || end != value.data() + value.size() || number < 1) {
    return Error{"--keep-versions wants a number of versions above 0, not \"" + value + "\""};
  }
  settings.keepVersions = number;
  return Status::success();
}

// A whole number of at least `least`, for the option `name`.
template <class Number>
Status applyNumber(std::string_view name, const std::string& value, Number least, Number& into) {
  // Number is named explicitly by the callers, as in applyNumber<std::size_t>: deduced, it would
  // be int from a literal such as 1 and size_t from the field, and the call would not compile.
  Number number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  // `least` is itself allowed: with 1048576 for wal-limit, "1048576" passes and "1048575" does
  // not. There is no upper bound except the range of the type, beyond which from_chars reports a
  // failure; applyCount, in contrast, stops at 1000000.
  if (value.empty() || failure != std::errc() || end != value.data() + value.size() || number < least) {
    return Error{"--" + std::string(name) + " wants a whole number from " + std::to_string(least) +
                 " up, not \"" + value + "\""};
  }
  into = number;
  return Status::success();
}

// Matches the two words exactly, so "Open", "true" or an empty value is an error and never
// silently closes or opens registration.
Status applyRegistration(Settings& settings, const std::string& value) {
  if (value != "open" && value != "closed") {
    return Error{"--registration wants open or closed, not \"" + value + "\""};
  }
  settings.registrationOpen = value == "open";
  return Status::success();
}
// A whole number of seconds above 0, for a deadline.
Status applySeconds(const char* option, std::chrono::milliseconds& field, const std::string& value) {
  unsigned number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The upper bound is one day. It also keeps the conversion to milliseconds far from overflowing:
  // 86400 becomes 86400000. As the type is unsigned, "-5" fails to parse; "1.5" stops at the dot
  // and is refused.
  if (failure != std::errc() || end != value.data() + value.size() || number == 0 || number > 86400) {
    return Error{std::string(option) + " wants a number of seconds from 1 to 86400, not \"" + value + "\""};
  }
  // Seconds convert to the field's milliseconds without loss, so "30" is stored as 30000 ms. A
  // deadline shorter than a second can only be set directly in Settings, not through an option.
  field = std::chrono::seconds(number);
  return Status::success();
}

// A number above 0, for a cap.
Status applyCount(const char* option, std::size_t& field, const std::string& value) {
  std::size_t number = 0;
  auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Zero is refused, so a cap cannot be switched off by giving 0. Where a default of 0 means that
  // the service chooses, as with workers, that choice is had only by leaving the option out.
  if (failure != std::errc() || end != value.data() + value.size() || number == 0 || number > 1'000'000) {
    return Error{std::string(option) + " wants a number from 1 to 1000000, not \"" + value + "\""};
  }
  field = number;
  return Status::success();
}

// The transport's settings.
Status applyHandshakeTimeout(Settings& s, const std::string& v) {
  // The name passed here serves the error message alone. The row in kOptions decides which option
  // reaches this function, so a renamed option has to be changed in both places; the same holds
  // for the wrappers that follow.
  return applySeconds("--handshake-timeout", s.handshakeTimeout, v);
}
Status applyHeadTimeout(Settings& s, const std::string& v) {
  return applySeconds("--head-timeout", s.headTimeout, v);
}
Status applyBodyTimeout(Settings& s, const std::string& v) {
  return applySeconds("--body-timeout", s.bodyTimeout, v);
}
Status applyWriteTimeout(Settings& s, const std::string& v) {
  return applySeconds("--write-timeout", s.writeTimeout, v);
}
Status applyIdleTimeout(Settings& s, const std::string& v) {
  return applySeconds("--idle-timeout", s.idleTimeout, v);
}
Status applyStopTimeout(Settings& s, const std::string& v) {
  return applySeconds("--stop-timeout", s.stopTimeout, v);
}
Status applyRateGrace(Settings& s, const std::string& v) {
  return applySeconds("--rate-grace", s.rateGrace, v);
}
Status applyMaxUnauthenticatedBodies(Settings& s, const std::string& v) {
  return applyCount("--max-unauthenticated-bodies", s.maxUnauthenticatedBodies, v);
}
Status applyMaxRequests(Settings& s, const std::string& v) {
  return applyCount("--max-requests-per-connection", s.maxRequestsPerConnection, v);
}
Status applyMaxConnections(Settings& s, const std::string& v) {
  return applyCount("--max-connections", s.maxConnections, v);
}
Status applyMaxPerAddress(Settings& s, const std::string& v) {
  return applyCount("--max-connections-per-address", s.maxConnectionsPerAddress, v);
}
// The default of 0, meaning two per core, lies outside the range applyCount accepts, so the option
// can only replace it with a fixed number.
Status applyWorkers(Settings& s, const std::string& v) { return applyCount("--workers", s.workers, v); }
Status applyWorkQueue(Settings& s, const std::string& v) {
  return applyCount("--work-queue", s.workQueue, v);
}

// HOST:PORT, or a port alone (with or without its colon) for 127.0.0.1:
// the metrics stay on loopback unless a host is given.
Status applyMetricsListen(Settings& settings, const std::string& value) {
  // Built up front because two separate checks below give the same message, with the whole value
  // quoted and not just the part that failed.
  const std::string wanted =
      "--metrics-listen wants HOST:PORT or PORT, as in 127.0.0.1:9464, not \"" + value + "\"";
  auto colon = value.rfind(':');
  // Without a colon the whole value is the port: "9464" gives an empty host and port "9464".
  // ":9464" gives the same pair, and "[::1]:9464" gives "[::1]", whose brackets are then taken
  // off.
  std::string host = colon == std::string::npos ? "" : value.substr(0, colon);
  std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host is fine when the value has no colon or begins with it. Here something did stand
  // before the colon and nothing was left of it, as in "[]:9464"; that is an error, so that a
  // malformed host does not quietly turn into loopback.
  if (colon != std::string::npos && colon > 0 && host.empty()) return Error{wanted};
  int number = -1;
  auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || failure != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535) {
    return Error{wanted};
  }
  // An empty metricsHost means that there is no metrics listener, so the fallback address has to
  // be filled in here: stored empty, a port given alone would leave the metrics off.
  settings.metricsHost = host.empty() ? "127.0.0.1" : host;
  settings.metricsPort = number;
  return Status::success();
}

// Replaces the whole list and does not add to it: when the option is given twice, the ranges of
// the second are the ones in force. Several ranges therefore belong in one value, separated by
// commas.
Status applyProxyProtocolFrom(Settings& settings, const std::string& value) {
  auto ranges = parseAddressRanges(value, "--proxy-protocol-from");
  if (!ranges.ok()) return ranges.error();
  settings.proxyProtocolFrom = std::move(ranges.value());
  return Status::success();
}

// Stored without a check, even when empty: checkTogether refuses an empty folder once all sources
// are read. An empty variable that the command line overrides is thus no error.
Status applyData(Settings& s, const std::string& v) {
  s.dataDir = v;
  return Status::success();
}

// Only emptiness is refused. "-" and "off" are stored as they are, like a file's path, so a file
// named "off" has to be written in another way, such as "./off".
Status applyAccessLog(Settings& settings, const std::string& value) {
  if (value.empty()) return Error{"--access-log wants a file, - or off"};
  settings.accessLog = value;
  return Status::success();
}
Status applyCert(Settings& s, const std::string& v) {
  s.certificateFile = v;
  return Status::success();
}
Status applyKey(Settings& s, const std::string& v) {
  s.keyFile = v;
  return Status::success();
}
// The scheme is checked in checkTogether, not here, so that only the URL finally in force is
// judged: an unusable VORLY_SMTP_URL does no harm when --smtp-url gives a good one.
Status applySmtpUrl(Settings& s, const std::string& v) {
  s.smtpUrl = v;
  return Status::success();
}
Status applyMailFrom(Settings& s, const std::string& v) {
  s.mailFrom = v;
  return Status::success();
}

// Parses the URL only to refuse a bad one at startup. The parsed form is dropped and the text
// itself is kept, since Settings holds the database as a string.
Status applyDatabase(Settings& settings, const std::string& value) {
  auto url = parseDatabaseUrl(value);
  if (!url.ok()) return url.error();
  settings.database = value;
  return Status::success();
}

// One row makes an option work on the command line, in the environment, in isSettingVariable and
// in differsFromDefault. Names and variables must be unique, as findOption returns the first
// match. settingsHelp does not read this table, so a new row needs its lines there as well. The
// order of the rows is the order in which variables are applied and, if several are bad, decides
// which one is reported.
constexpr Option kOptions[] = {
    {"listen", "VORLY_LISTEN", applyListen},
    {"data", "VORLY_DATA", applyData},
    {"cert", "VORLY_CERT", applyCert},
    {"key", "VORLY_KEY", applyKey},
    {"max-upload", "VORLY_MAX_UPLOAD", applyMaxUpload},
    {"keep-versions", "VORLY_KEEP_VERSIONS", applyKeepVersions},
    {"smtp-url", "VORLY_SMTP_URL", applySmtpUrl},
    {"mail-from", "VORLY_MAIL_FROM", applyMailFrom},
    {"database", "VORLY_DATABASE", applyDatabase},
    {"database-timeout", "VORLY_DATABASE_TIMEOUT",
     [](Settings& s, const std::string& v) {
       return applySeconds("--database-timeout", s.databaseTimeout, v);
     }},
    {"wal-limit", "VORLY_WAL_LIMIT",
     [](Settings& s, const std::string& v) {
       // The least limit is 1 MiB. Names given to applyNumber go without dashes, because it adds
       // them itself; applySeconds and applyCount expect them with dashes.
       return applyNumber<std::uint64_t>("wal-limit", v, 1024 * 1024, s.walLimit);
     }},
    // Against abuse.
    {"registration", "VORLY_REGISTRATION", applyRegistration},
    {"failures-per-pair", "VORLY_FAILURES_PER_PAIR",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("failures-per-pair", v, 1, s.failuresPerPair);
     }},
    {"failures-per-address", "VORLY_FAILURES_PER_ADDRESS",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("failures-per-address", v, 1, s.failuresPerAddress);
     }},
    {"failures-per-account", "VORLY_FAILURES_PER_ACCOUNT",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("failures-per-account", v, 1, s.failuresPerAccount);
     }},
    {"registrations-per-address", "VORLY_REGISTRATIONS_PER_ADDRESS",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("registrations-per-address", v, 1, s.registrationsPerAddress);
     }},
    {"reset-requests-per-address", "VORLY_RESET_REQUESTS_PER_ADDRESS",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("reset-requests-per-address", v, 1, s.resetRequestsPerAddress);
     }},
    {"hashes-at-once", "VORLY_HASHES_AT_ONCE",
     [](Settings& s, const std::string& v) {
       // Least is 1, so the default of 0, which lets the service choose by the number of cores,
       // cannot be asked for by value. The same goes for hash-waiters below.
       return applyNumber<std::size_t>("hashes-at-once", v, 1, s.hashesAtOnce);
     }},
    {"hash-waiters", "VORLY_HASH_WAITERS",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("hash-waiters", v, 1, s.hashWaiters);
     }},
    {"max-files", "VORLY_MAX_FILES",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("max-files", v, 1, s.maxFiles);
     }},
    {"max-account-bytes", "VORLY_MAX_ACCOUNT_BYTES",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::uint64_t>("max-account-bytes", v, 1, s.maxAccountBytes);
     }},
    {"max-sessions", "VORLY_MAX_SESSIONS",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::size_t>("max-sessions", v, 1, s.maxSessions);
     }},
    // The transport's deadlines and caps.
    {"handshake-timeout", "VORLY_HANDSHAKE_TIMEOUT", applyHandshakeTimeout},
    {"head-timeout", "VORLY_HEAD_TIMEOUT", applyHeadTimeout},
    {"body-timeout", "VORLY_BODY_TIMEOUT", applyBodyTimeout},
    {"write-timeout", "VORLY_WRITE_TIMEOUT", applyWriteTimeout},
    {"idle-timeout", "VORLY_IDLE_TIMEOUT", applyIdleTimeout},
    {"stop-timeout", "VORLY_STOP_TIMEOUT", applyStopTimeout},
    {"min-rate", "VORLY_MIN_RATE",
     [](Settings& s, const std::string& v) {
       return applyNumber<std::uint64_t>("min-rate", v, 1, s.minRate);
     }},
    {"rate-grace", "VORLY_RATE_GRACE", applyRateGrace},
    {"max-unauthenticated-bodies", "VORLY_MAX_UNAUTHENTICATED_BODIES", applyMaxUnauthenticatedBodies},
    {"max-requests-per-connection", "VORLY_MAX_REQUESTS_PER_CONNECTION", applyMaxRequests},
    {"max-connections", "VORLY_MAX_CONNECTIONS", applyMaxConnections},
    {"max-connections-per-address", "VORLY_MAX_CONNECTIONS_PER_ADDRESS", applyMaxPerAddress},
    {"workers", "VORLY_WORKERS", applyWorkers},
    {"work-queue", "VORLY_WORK_QUEUE", applyWorkQueue},
    {"proxy-protocol-from", "VORLY_PROXY_PROTOCOL_FROM", applyProxyProtocolFrom},
    {"metrics-listen", "VORLY_METRICS_LISTEN", applyMetricsListen},
    {"access-log", "VORLY_ACCESS_LOG", applyAccessLog},
};

// Wants the exact name without dashes; abbreviations are not matched. The pointer leads into the
// static table, so it stays valid and nobody frees it; nullptr means there is no such option.
const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The name an error gives a setting: where its value came from (the
// variable, for one from the environment), or, when it has none, the option
// with its variable.
std::string nameOf(const ParsedSettings& parsed, std::string_view option) {
  // Goes backwards because the last entry of a name is the one in force. With VORLY_CERT set and
  // --cert given as well, the error names "--cert", the place where a change would help.
  for (auto given = parsed.given.rbegin(); given != parsed.given.rend(); ++given) {
    if (given->option != option) continue;
    return given->from.empty() ? "--" + given->option : given->from;
  }
  const Option* known = findOption(option);
  // Nothing gave this option, so both ways to set it are shown, as in "--key (VORLY_KEY)".
  return "--" + std::string(option) + (known ? " (" + std::string(known->environment) + ")" : "");
}

// Holds the rules that need the final settings: those that span two options and those that must
// not judge a value overridden later. It has to run after takeCredentials, or a certificate given
// as an option with its key from systemd would be refused as half a pair.
Status checkTogether(const ParsedSettings& parsed) {
  const Settings& settings = parsed.settings;
  // True when exactly one of the two is empty. Both given and both empty pass.
  if (settings.certificateFile.empty() != settings.keyFile.empty()) {
    return Error{nameOf(parsed, "cert") + " and " + nameOf(parsed, "key") +
                 " go together: give both, or neither for a self-signed certificate"};
  }
  // The default is not empty, so this is reached only when a source gave an empty value, as in
  // "--data=".
  if (settings.dataDir.empty()) return Error{nameOf(parsed, "data") + " wants a directory"};
  if (!settings.smtpUrl.empty()) {
    if (settings.smtpUrl.rfind("smtp://", 0) != 0 && settings.smtpUrl.rfind("smtps://", 0) != 0) {
      return Error{nameOf(parsed, "smtp-url") + " wants an smtp:// or smtps:// URL"};
    }
    // A sender is required only when mail really goes out by SMTP; without a URL it may stay
    // empty. With only --smtp-url given, the message begins "--smtp-url needs --mail-from
    // (VORLY_MAIL_FROM)".
    if (settings.mailFrom.empty()) {
      return Error{nameOf(parsed, "smtp-url") + " needs " + nameOf(parsed, "mail-from") +
                   ", the sender's address"};
    }
  }
  return Status::success();
}

// Credentials that systemd hands over (LoadCredential=) fill in the
// certificate and key when neither option nor variable gave them, so that
// the key need not be readable by the service's user.
void takeCredentials(ParsedSettings& parsed, const EnvironmentLookup& getEnv) {
  auto folder = getEnv("CREDENTIALS_DIRECTORY");
  // Both an unset and an empty variable end the step. With an empty folder the paths below would
  // become "/tls-cert" and "/tls-key", in the root directory.
  if (!folder || folder->empty()) return;
  struct Credential {
    const char* name;
    const char* option;
    // A pointer to a member, so that one loop can test and fill either field of Settings.
    std::string Settings::*field;
  };
  const Credential credentials[] = {{"tls-cert", "cert", &Settings::certificateFile},
                                    {"tls-key", "key", &Settings::keyFile}};
  for (const Credential& credential : credentials) {
    std::string path = *folder + "/" + credential.name;
    // A path already set wins over the credential, which is why this runs after the environment
    // and the arguments. An option given as an empty string counts as not given. F_OK asks only
    // whether the file exists, so an unreadable one is still taken and fails later, where it is
    // opened.
    if (!(parsed.settings.*credential.field).empty() || ::access(path.c_str(), F_OK) != 0) continue;
    parsed.settings.*credential.field = path;
    // Recorded like any other source, so nameOf can say "the systemd credential tls-key". Being
    // last in the list, it also comes before an earlier empty value of the same option.
    parsed.given.push_back(
        {credential.option, path, std::string("the systemd credential ") + credential.name});
  }
}

}  // namespace

// Stops at the first error and returns it without any settings. After --help or --version the
// result comes back early, without credentials and without checkTogether, so a caller has to look
// at those two flags before it uses the settings.
Result<ParsedSettings> parseSettings(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  ParsedSettings parsed;
  Settings& settings = parsed.settings;
  for (const Option& option : kOptions) {
    auto value = getEnv(std::string(option.environment));
    // Only an unset variable is skipped. One that is set but empty goes to its function like any
    // other value: an empty VORLY_LISTEN is an error, an empty VORLY_CERT is stored.
    if (!value) continue;
    if (auto err = option.apply(settings, *value); !err.ok()) {
      // The function's message speaks of the option, so the variable is put in front:
      // "VORLY_WORKERS: --workers wants a number from 1 to 1000000". Such an error ends the parse
      // even if the command line would have overridden the value.
      return Error{std::string(option.environment) + ": " + err.error().text};
    }
    parsed.given.push_back({std::string(option.name), *value, std::string(option.environment)});
  }
  // These two have no row in kOptions, so "--smtp-user" is an unknown option, and they are not
  // entered in `given`, which keeps the password out of any listing made from it.
  if (auto user = getEnv("VORLY_SMTP_USER")) settings.smtpUser = *user;
  if (auto password = getEnv("VORLY_SMTP_PASSWORD")) settings.smtpPassword = *password;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are read from left to right, so this takes effect only if nothing before it
    // failed: "--help --nonsense" shows the help, "--nonsense --help" is an error.
    if (arg == "--help" || arg == "-h" || arg == "-help") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "--version") {
      parsed.version = true;
      return parsed;
    }
    // A flag without a value, and on the command line only: left in the
    // environment of a unit, it would hide a lost database at every start.
    if (arg == "--new-store") {
      settings.newStore = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return Error{"unexpected argument \"" + arg + "\""};
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const Option* option = findOption(name);
    if (!option) return Error{"unknown option \"" + arg + "\""};
    // Tests whether there was an equals sign, not whether the value is empty: "--cert=" sets an
    // empty value and does not take the next argument.
    if (!value) {
      if (i + 1 == args.size()) return Error{"--" + name + " wants a value"};
      // Takes the next argument whatever it looks like and steps over it, so "--data --help" names
      // a folder "--help" and shows no help.
      value = args[++i];
    }
    if (auto err = option->apply(settings, *value); !err.ok()) return err.error();
    // The empty source marks the command line; nameOf then puts dashes before the name. A repeated
    // option is entered each time, and the last entry matches the value in force.
    parsed.given.push_back({name, *value, ""});
  }
  takeCredentials(parsed, getEnv);
  if (auto err = checkTogether(parsed); !err.ok()) return err.error();
  return parsed;
}

// Applies the value to fresh default settings and compares the whole with untouched ones, so it
// needs no knowledge of which fields an option sets. "max-upload" with "67108864" gives false,
// with "1000" true. An unknown option or a refused value gives false.
bool differsFromDefault(const GivenSetting& given) {
  const Option* option = findOption(given.option);
  Settings applied;
  if (!option || !option->apply(applied, given.value).ok()) return false;
  // Compares what is stored, not what it means: "./vorly-data" differs from the default
  // "vorly-data" although both name the same folder. A new field in Settings is covered by itself,
  // as operator== is defaulted.
  return !(applied == Settings{});
}

// The SMTP credentials are named separately because they have no row in the table. The match is
// exact and case-sensitive, and CREDENTIALS_DIRECTORY, which systemd sets, is not counted.
bool isSettingVariable(const std::string& name) {
  if (name == "VORLY_SMTP_USER" || name == "VORLY_SMTP_PASSWORD") return true;
  for (const Option& option : kOptions) {
    if (option.environment == name) return true;
  }
  return false;
}

// One long literal that the compiler joins from its pieces, so each line needs its own "\n". The
// defaults are written out by hand and nothing ties them to Settings: whoever changes maxUpload
// from 64 MiB must also change 67108864 here, and a new option stays invisible to users until it
// is added.
std::string settingsHelp() {
  return "Usage: vorly-server [options]\n"
         "\n"
         "The account service of vorly: keeps accounts and their files and\n"
         "answers the vorly client over HTTPS.\n"
         "\n"
         "Options (each also read from the environment variable shown):\n"
         "  --listen HOST:PORT   address to listen on (VORLY_LISTEN)\n"
         "                       default 127.0.0.1:8443; port 0 picks a free one\n"
         "  --data DIR           folder for the database, outbox and TLS files\n"
         "                       (VORLY_DATA), default ./vorly-data\n"
         "  --cert FILE          TLS certificate, PEM (VORLY_CERT)\n"
         "  --key FILE           its private key, PEM (VORLY_KEY); without both,\n"
         "                       a self-signed pair is made in DIR/tls\n"
         "  --max-upload BYTES   largest accepted file (VORLY_MAX_UPLOAD), default\n"
         "                       67108864 (64 MiB); an encrypted one's upload may\n"
         "                       be larger by its small overhead\n"
         "  --keep-versions N    versions of each file kept, the current one\n"
         "                       counted (VORLY_KEEP_VERSIONS), default 10\n"
         "  --smtp-url URL       send mail through this smtp:// or smtps:// server\n"
         "                       (VORLY_SMTP_URL); without it, mail is written to\n"
         "                       DIR/outbox\n"
         "  --mail-from ADDR     sender address of the mail (VORLY_MAIL_FROM)\n"
         "  --database URL       sqlite:PATH or postgresql://... (VORLY_DATABASE),\n"
         "                       default sqlite:DIR/vorly.db; a PostgreSQL password\n"
         "                       may come from PGPASSWORD or ~/.pgpass\n"
         "  --database-timeout S seconds a PostgreSQL statement, or connecting,\n"
         "                       may take (VORLY_DATABASE_TIMEOUT), default 10;\n"
         "                       the health check gives up after 3 at most\n"
         "  --wal-limit BYTES    size the SQLite store's write-ahead log is kept\n"
         "                       under (VORLY_WAL_LIMIT), default 67108864 (64 MiB);\n"
         "                       a larger one checkpoints less often\n"
         "  --new-store          begin with an empty SQLite database although the\n"
         "                       data folder has served before (its database was\n"
         "                       moved or deleted); command line only\n"
         "  --access-log PATH|-|off  one line per request (VORLY_ACCESS_LOG): - for\n"
         "                       standard output, the default; a file, appended to\n"
         "                       and opened again on SIGHUP; or off\n"
         "  --help               show this text\n"
         "  --version            show the version\n"
         "\n"
         "Against abuse (counts are within 15 minutes):\n"
         "  --registration open|closed      whether anyone may register\n"
         "                                  (VORLY_REGISTRATION), default open\n"
         "  --failures-per-pair N           wrong passwords for one account from one\n"
         "                                  address (VORLY_FAILURES_PER_PAIR), default 10\n"
         "  --failures-per-address N        from one address, all accounts together\n"
         "                                  (VORLY_FAILURES_PER_ADDRESS), default 200\n"
         "  --failures-per-account N        for one account, all addresses together\n"
         "                                  (VORLY_FAILURES_PER_ACCOUNT), default 100\n"
         "  --registrations-per-address N   new accounts from one address\n"
         "                                  (VORLY_REGISTRATIONS_PER_ADDRESS), default 20\n"
         "  --reset-requests-per-address N  reset mails asked for from one address\n"
         "                                  (VORLY_RESET_REQUESTS_PER_ADDRESS), default 20\n"
         "  --hashes-at-once N              password hashes at a time\n"
         "                                  (VORLY_HASHES_AT_ONCE), default one per\n"
         "                                  usable CPU, at most 4\n"
         "  --hash-waiters N                requests that may wait for a hash\n"
         "                                  (VORLY_HASH_WAITERS), default as many as\n"
         "                                  hash at once; past them, 503\n"
         "  --max-files N                   files per account (VORLY_MAX_FILES),\n"
         "                                  default 10000\n"
         "  --max-account-bytes BYTES       content per account\n"
         "                                  (VORLY_MAX_ACCOUNT_BYTES), default 1073741824\n"
         "  --max-sessions N                live sessions per account; a login past it\n"
         "                                  ends the oldest (VORLY_MAX_SESSIONS), default 100\n"
         "\n"
         "Deadlines, in seconds, and caps of the HTTPS transport:\n"
         "  --handshake-timeout S  the TLS handshake (VORLY_HANDSHAKE_TIMEOUT), 10\n"
         "  --head-timeout S       a request's head, from its first byte\n"
         "                         (VORLY_HEAD_TIMEOUT), 10\n"
         "  --body-timeout S       silence within a request's body\n"
         "                         (VORLY_BODY_TIMEOUT), 30\n"
         "  --write-timeout S      a client not taking the answer\n"
         "                         (VORLY_WRITE_TIMEOUT), 30\n"
         "  --idle-timeout S       an open connection without a request\n"
         "                         (VORLY_IDLE_TIMEOUT), 5\n"
         "  --stop-timeout S       requests in flight at SIGTERM (VORLY_STOP_TIMEOUT), 10\n"
         "  --min-rate BYTES       the slowest a body or an answer may move on average,\n"
         "                         in bytes a second, once the grace has passed\n"
         "                         (VORLY_MIN_RATE), 16384; slower, a body is cut\n"
         "                         with 408 and an answer ends\n"
         "  --rate-grace S         time a body or an answer has before the rate\n"
         "                         counts (VORLY_RATE_GRACE), 10\n"
         "  --max-unauthenticated-bodies N  registrations, logins and resets still\n"
         "                         sending their body; past it, 503\n"
         "                         (VORLY_MAX_UNAUTHENTICATED_BODIES), 256\n"
         "  --max-requests-per-connection N  (VORLY_MAX_REQUESTS_PER_CONNECTION), 1000\n"
         "  --max-connections N    open connections in all (VORLY_MAX_CONNECTIONS), 4096\n"
         "  --max-connections-per-address N  from one client address\n"
         "                         (VORLY_MAX_CONNECTIONS_PER_ADDRESS), 128\n"
         "  --workers N            threads for hashing and the database\n"
         "                         (VORLY_WORKERS), default two per usable CPU\n"
         "  --work-queue N         requests waiting for a worker before 503\n"
         "                         (VORLY_WORK_QUEUE), 1024\n"
         "  --proxy-protocol-from CIDR[,CIDR...]  load balancers whose connections\n"
         "                         begin with a PROXY protocol header naming the\n"
         "                         client (VORLY_PROXY_PROTOCOL_FROM), default none;\n"
         "                         name only the balancers: they may claim any address\n"
         "\n"
         "Metrics for Prometheus, plain HTTP, off unless set:\n"
         "  --metrics-listen HOST:PORT  serve GET /metrics there (VORLY_METRICS_LISTEN);\n"
         "                         a port alone means 127.0.0.1; never expose it publicly\n"
         "\n"
         "SIGHUP reads the certificate and key again (after a renewal), without\n"
         "dropping a connection. Without --cert and --key, the systemd credentials\n"
         "tls-cert and tls-key ($CREDENTIALS_DIRECTORY) are used when present.\n"
         "\n"
         "SMTP credentials, when the server wants them, come from the environment\n"
         "only: VORLY_SMTP_USER and VORLY_SMTP_PASSWORD.\n";
}

}  // namespace server
