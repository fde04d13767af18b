// The option parser on any arguments, with each command's option set: it
// never crashes, and every outcome is a parse, a help request, or one of the
// four messages about an argument that was given.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/flags.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

struct Values {
  std::string file, key;
  bool others = false, all = false, withToken = false;
};

// The option sets of add, rm/push/pull, logout and change-password.
void defineSet(int which, FlagSet& flags, Values& values) {
  switch (which % 4) {
    case 0:
      flags.defineText("f", "File path", &values.file);
      flags.defineText("k", "File key", &values.key);
      break;
    case 1:
      flags.defineText("k", "File key", &values.key);
      break;
    case 2:
      flags.defineSwitch("o", "Logout all OTHER sessions", &values.others);
      flags.defineSwitch("a", "Logout ALL sessions", &values.all);
      break;
    default:
      flags.defineSwitch("t", "Indicate a password reset with token", &values.withToken);
      break;
  }
}

// Arguments separated by NUL bytes, as the kernel hands them over.
std::vector<std::string> splitArguments(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  return args;
}

// Every message the parser may give for these arguments.
std::set<std::string> possibleMessages(const std::vector<std::string>& args) {
  std::set<std::string> messages;
  for (const std::string& arg : args) {
    messages.insert("bad flag syntax: " + arg);
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : (arg.empty() ? 0 : 1));
    std::string value;
    if (std::size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    messages.insert("flag provided but not defined: -" + name);
    messages.insert("flag needs an argument: -" + name);
    messages.insert("invalid boolean value " + quoteForMessage(value) + " for -" + name + ": parse error");
  }
  return messages;
}

bool isSuffix(const std::vector<std::string>& rest, const std::vector<std::string>& args) {
  if (rest.size() > args.size()) return false;
  return std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args = splitArguments(data + 1, size - 1);
  FlagSet flags;
  Values values;
  defineSet(data[0], flags, values);
  std::string listing = flags.usageListing();
  FlagSet::Parsed parsed = flags.parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kParsed:
      FUZZ_CHECK(isSuffix(parsed.rest, args), "left-over arguments are not the end of the arguments");
      FUZZ_CHECK(parsed.message.empty(), parsed.message);
      break;
    case FlagSet::Outcome::kHelp:
      FUZZ_CHECK(parsed.message.empty(), parsed.message);
      break;
    case FlagSet::Outcome::kError:
      FUZZ_CHECK(possibleMessages(args).count(parsed.message) == 1, parsed.message);
      break;
  }
  FUZZ_CHECK(flags.usageListing() == listing, "parsing changed the usage listing");
  FUZZ_CHECK(listing.rfind("Usage:\n", 0) == 0, listing);
  return 0;
}
