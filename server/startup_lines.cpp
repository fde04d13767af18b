#include "server/startup_lines.hpp"

#include <algorithm>
#include <string_view>

#include "server/store/database_url.hpp"
#include "server/layer_settings.hpp"
#include "server/store/open_store.hpp"

namespace server {
namespace {

// Options that say where or who rather than how much; each is told on a
// line of its own, or at the listening line.
constexpr std::string_view kNoLimits[] = {"listen",       "data",           "cert",
                                          "key",          "smtp-url",       "mail-from",
                                          "database",     "registration",   "proxy-protocol-from",
                                          "metrics-listen", "access-log"};

// Variables of the project that are no setting of the service: the
// client's, which an operator's shell may well hold.
constexpr std::string_view kOthersVariables[] = {"VORLY_SERVICE_URL"};

bool isLimit(std::string_view option) {
  return std::find(std::begin(kNoLimits), std::end(kNoLimits), option) == std::end(kNoLimits);
}

std::string limitsLine(const ParsedSettings& parsed) {
  // The last word on each option counts: the command line's over the
  // environment's.
  std::vector<const GivenSetting*> last;
  for (const GivenSetting& given : parsed.given) {
    if (!isLimit(given.option)) continue;
    auto same = std::find_if(last.begin(), last.end(),
                             [&](const GivenSetting* seen) { return seen->option == given.option; });
    if (same != last.end()) {
      *same = &given;
    } else {
      last.push_back(&given);
    }
  }
  std::string line;
  for (const GivenSetting* given : last) {
    if (!differsFromDefault(*given)) continue;
    line += (line.empty() ? "" : ", ") + ("--" + given->option) + " " + given->value;
  }
  return line.empty() ? "limits: the defaults" : "limits other than the defaults: " + line;
}

std::string balancersLine(const ParsedSettings& parsed) {
  for (auto given = parsed.given.rbegin(); given != parsed.given.rend(); ++given) {
    if (given->option == "proxy-protocol-from" && !parsed.settings.proxyProtocolFrom.empty()) {
      return "PROXY protocol headers trusted from the load balancers " + given->value;
    }
  }
  return "PROXY protocol headers trusted from no one: each connection's address is its client's";
}

std::string accessLogLine(const Settings& settings) {
  if (settings.accessLog == "off") return "access log: off";
  if (settings.accessLog == "-") return "access log: standard output";
  return "access log: " + settings.accessLog;
}

}  // namespace

std::vector<std::string> startupLines(const ParsedSettings& parsed) {
  const Settings& settings = parsed.settings;
  std::vector<std::string> lines;
  // A self-signed pair is told of as it is made or found.
  if (!settings.certificateFile.empty()) {
    lines.push_back("TLS certificate " + settings.certificateFile + " with the key " + settings.keyFile);
  }
  std::vector<std::string> rest = {
      "store: " + redactDatabaseUrl(databaseUrl(storeSettingsOf(settings))),
      settings.registrationOpen ? "registration: open"
                                : "registration: closed; vorly-server add-account EMAIL makes accounts",
      accessLogLine(settings),
      limitsLine(parsed),
      balancersLine(parsed),
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

std::vector<std::string> unknownVariableWarnings(const std::vector<std::string>& names) {
  std::vector<std::string> warnings;
  for (const std::string& name : names) {
    if (name.rfind("VORLY_", 0) != 0 || isSettingVariable(name)) continue;
    if (std::find(std::begin(kOthersVariables), std::end(kOthersVariables), name) != std::end(kOthersVariables))
      continue;
    warnings.push_back(name + " is no setting of vorly-server and is ignored; --help lists the settings");
  }
  return warnings;
}

}  // namespace server
