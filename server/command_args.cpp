/*
 * Parses the arguments that sub-commands share. parseCommandArgs sorts them into plain words, the
 * command's own options and service options, and hands the last group to parseSettings.
 * startCommand builds on it: it prints help or errors and gives either an exit status or the
 * parsed arguments to go on with.
 */
#include "server/command_args.hpp"

#include <cstdio>

namespace server {
namespace {

const CommandOption* findOwn(const std::vector<CommandOption>& own, std::string_view name) {
  for (const CommandOption& option : own) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

Result<CommandArgs> parseCommandArgs(const std::vector<std::string>& args, const std::vector<CommandOption>& own,
                                     const EnvironmentLookup& getEnv) {
  CommandArgs parsed;
  std::vector<std::string> serviceOptions;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Help ends the parsing at once, so the settings are left unparsed and later mistakes go
      // unreported.
      parsed.help = true;
      return parsed;
    }
    if (arg.rfind("-", 0) != 0) {
      parsed.words.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--to=a=b" gives the name "--to" and the value "a=b".
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (const CommandOption* option = findOwn(own, name)) {
      if (!option->takesValue) {
        if (value) return Error{name + " takes no value"};
        parsed.options[name] = "";
        continue;
      }
      if (!value) {
        if (i + 1 == args.size()) return Error{name + " wants a value"};
        // Taken whatever it looks like, even with a leading dash; the increment keeps it from
        // being read again as an argument.
        value = args[++i];
      }
      parsed.options[name] = *value;
      continue;
    }
    serviceOptions.push_back(arg);
    // Which service options take a value is not known here, so the argument after one without "="
    // goes along with it, and parseSettings judges the pair.
    if (!value && i + 1 < args.size()) serviceOptions.push_back(args[++i]);
  }
  auto settings = parseSettings(serviceOptions, getEnv);
  if (!settings.ok()) return settings.error();
  if (settings.value().version) return Error{"--version is no option of a sub-command"};
  parsed.settings = settings.value().settings;
  return parsed;
}

CommandStart startCommand(const CommandForm& form, const std::vector<std::string>& args,
                          const EnvironmentLookup& getEnv) {
  auto parsed = parseCommandArgs(args, form.own, getEnv);
  if (!parsed.ok()) return {commandFailed(parsed.error().text, 2), {}};
  if (parsed.value().help) {
    std::fputs(form.usage, stdout);
    return {0, {}};
  }
  const std::vector<std::string>& words = parsed.value().words;
  std::string word(form.word);
  if (form.takesEmail && words.size() != 1) {
    return {commandFailed(word + " wants one email address: vorly-server " + word + " EMAIL", 2), {}};
  }
  if (!form.takesEmail && !words.empty()) {
    return {commandFailed(word + " takes no argument \"" + words.front() + "\"", 2), {}};
  }
  // No status means that the command should run.
  return {std::nullopt, std::move(parsed.value())};
}

// Returns the status it was given, so that callers can report and leave in one statement.
int commandFailed(const std::string& text, int status) {
  std::fprintf(stderr, "vorly-server: %s\n", text.c_str());
  return status;
}

}  // namespace server
