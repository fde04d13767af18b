// vorly: keeps configuration files in an online account and brings them onto
// other machines. This file is the entry, the help text and one front end per
// command: parse options, ask, call one operation, report, choose the status.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/sync.hpp"
#include "platform/flags.hpp"
#include "platform/output.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"

namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kHelpText =
    "\nVorly commands:\n\n"
    "register  \t Create a new Vorly account.\n"
    "\t\t Vorly will ask for an email address and a password to create your account.\n"
    "\nlogin     \t Authenticate this machine with your Vorly account.\n"
    "\t\t Vorly will ask for an email and password to login.\n"
    "\nlogout    \t Disassociate this machine from your Vorly account.\n"
    "\t\t You will need to register or login before using Vorly again.\n"
    "\nreset-password \t Request a password-reset email for your Vorly account.\n"
    "\t\t Vorly will ask for the email address of a registered account.\n"
    "\nchange-password [-t]\n"
    "\t\t Update the password for your account.\n"
    "\t\t Default behaviour is to change the password for the logged-in account.\n"
    "\t\t If -t is specified, then supply a token from a password-reset email.\n"
    "\t\t Ex: vorly change-password (change current user's password)\n"
    "\t\t Ex: vorly change-password -t (change password after using 'reset-password')\n"
    "\nadd -k -f \t Add a new file to your account and push it.\n"
    "\t\t Fails if specified key name already exists.\n"
    "\t\t Ex: vorly add -k vimrc -f ~/.vimrc\n"
    "\npush -k \t Push an update to an existing file.\n"
    "\t\t Fails if key hasn't yet been added or not locally updated.\n"
    "\t\t Ex: vorly push -k vimrc\n"
    "\npull -k \t Pull the latest version of the file from Vorly.\n"
    "\t\t Fails if key hasn't yet been added or not locally updated.\n"
    "\t\t Ex: vorly pull -k vimrc\n"
    "\nupdate  \t Update local configuration with latest set of files from Vorly.\n"
    "\t\t Use if added a file from a different machine. Will prompt for new local paths.\n"
    "\t\t Ex: vorly update\n"
    "\nls      \t List all files stored in your Vorly account.\n"
    "\t\t List includes files not yet pulled to the local machine.\n"
    "\t\t Ex: vorly ls\n"
    "\nrm -k   \t Remove the specified file from your Vorly account.\n"
    "\t\t This will not remove any files from your local filesystem.\n"
    "\t\t Ex: vorly rm -k vimrc\n"
    "\nhelp     \t Print this help message.\n";

void printHelp() { writeOut(kHelpText); }

// Writes the failure line to standard error and ends the run with status 1.
[[noreturn]] void fail(std::string_view line) {
  writeErr(line);
  std::exit(1);
}

// Ends the run with the failure line `prefix` + error text + `suffix` when
// the operation failed.
void failOn(const Status& status, std::string_view prefix, std::string_view suffix) {
  if (status) fail(std::string(prefix) + status->text + std::string(suffix));
}

// ---- Account commands ----

// The word after register or login that takes the password from the next
// line of standard input, for scripts; without it the password is typed
// hidden at the terminal.
constexpr std::string_view kPasswordStdin = "--password-stdin";

bool passwordFromStdin(const Args& args) {
  for (const std::string& arg : args) {
    if (arg == kPasswordStdin) return true;
  }
  return false;
}

// Asks for the email address and the password, as register and login do.
void askCredentials(const Args& args, std::string& email, std::string& password) {
  email = trimSpace(promptLine("Enter Email: "));
  if (passwordFromStdin(args)) {
    password = trimSpace(promptLine("Enter Password: "));
  } else {
    password = trimSpace(promptHidden("Enter Password: "));
  }
  writeOut("\n");  // the user's Enter after the password was not echoed
}

void registerCmd(const Args& args) {
  std::string email, password;
  askCredentials(args, email, password);
  failOn(api::Register(email, password), "Registration error: ", "\n");
  writeOut("Registration successful.\n");
}

void login(const Args& args) {
  std::string email, password;
  askCredentials(args, email, password);
  failOn(api::Login(email, password), "Login error: ", "\n");
  writeOut("Login successful.\n");
}

void logout(const Args& args) {
  bool others = false, all = false;
  FlagSet flags;
  flags.defineSwitch("o", "Logout all OTHER sessions", &others);
  flags.defineSwitch("a", "Logout ALL sessions", &all);
  parseOrExit(flags, args);
  if (others && all) fail("Specify either -a, -o, or neither.");

  std::string scope = all ? "all" : others ? "others" : "";
  failOn(api::Logout(scope), "Logout error: ", "\n");
  writeOut("Logout successful.\n");
}

void changePassword(const Args& args) {
  bool withToken = false;
  FlagSet flags;
  flags.defineSwitch("t", "Indicate a password reset with token", &withToken);
  parseOrExit(flags, args);

  if (withToken) {
    std::string token = trimSpace(promptHidden("Paste reset token from your email: "));
    std::string newPassword = trimSpace(promptHidden("\nEnter new password: "));
    writeOut("\n");
    failOn(api::ResetPassword(token, newPassword), "Account update error: ", "");
    writeOut("Password reset successful. If you now need to login run 'vorly login'.\n");
    return;
  }
  std::string currentPassword = trimSpace(promptHidden("Enter current password: "));
  std::string newPassword = trimSpace(promptHidden("\nEnter new password: "));
  writeOut("\n");
  failOn(api::ChangePassword(currentPassword, newPassword), "Account update error: ", "");
  writeOut("Password change successful.\n");
}

void resetPassword(const Args&) {
  std::string email = trimSpace(promptLine("Enter email address: "));
  failOn(api::SendPasswordResetEmail(email), "Password reset error: ", "");
  writeOut("If the account exists, instructions have been sent to the account-holder's email address.\n");
}

// ---- File commands ----

// Parses the one option -k of rm, push and pull.
std::string parseKey(const Args& args) {
  std::string key;
  FlagSet flags;
  flags.defineText("k", "File key", &key);
  parseOrExit(flags, args);
  return key;
}

void add(const Args& args) {
  std::string path, key;
  FlagSet flags;
  flags.defineText("f", "File path", &path);
  flags.defineText("k", "File key", &key);
  parseOrExit(flags, args);
  if (key.empty() || path.empty()) fail("Please specify at least a key and a file path.\n");

  failOn(api::Add(key, path), "Add failed: ", "\n");
  writeOut("Added " + key + " (" + path + ")\n");
}

void remove(const Args& args) {
  std::string key = parseKey(args);
  if (key.empty()) fail("Please specify a key.\n");
  failOn(api::Remove(key), "Removal failed: ", "\n");
  writeOut("Removed " + key + ".\n");
}

void push(const Args& args) {
  std::string key = parseKey(args);
  if (key.empty()) fail("Please specify a key name.\n");
  failOn(api::Push(key), "Push failed: ", "\n");
  writeOut("Pushed " + key + ".\n");
}

void pull(const Args& args) {
  std::string key = parseKey(args);
  if (key.empty()) fail("Please specify at least a key name.\n");
  failOn(api::Pull(key), "Pull failed: ", "\n");
  writeOut("Pulled " + key + ".\n");
}

void update(const Args&) {
  failOn(api::Update(), "Update failed: ", "\n");
  writeOut("Vorly registry updated successfully.\n");
}

void ls(const Args&) { failOn(api::List(), "List failed: ", "\n"); }

void help(const Args&) { printHelp(); }

// ---- Status, diff, sync, history and restore ----

constexpr std::string_view kStatusUsage =
    "Usage: vorly status\n"
    "\tShows each tracked key's state (up to date, changed here, changed in\n"
    "\taccount, changed on both, missing here, gone from account) and local\n"
    "\tpath, then the account's keys that this machine does not track.\n";
constexpr std::string_view kDiffUsage =
    "Usage: vorly diff -k KEY\n"
    "\tShows how the local file differs from the account's copy (diff -u).\n";
constexpr std::string_view kSyncUsage =
    "Usage: vorly sync [-n]\n"
    "\tPulls the keys changed only in the account, pushes those changed only\n"
    "\there, and leaves alone those changed on both sides (conflicts).\n";
constexpr std::string_view kHistoryUsage =
    "Usage: vorly history -k KEY\n"
    "\tLists the versions of the key that the account keeps, newest first.\n";
constexpr std::string_view kRestoreUsage =
    "Usage: vorly restore -k KEY -v N\n"
    "\tWrites version N of the key to the local file, keeping a backup of a\n"
    "\tlocal edit; 'vorly push -k KEY' then makes it the account's version.\n";

// Parses the one option -k of diff and history.
std::string parseDescribedKey(const Args& args, std::string_view usage) {
  std::string key;
  FlagSet flags;
  flags.describe(std::string(usage));
  flags.defineText("k", "File key", &key);
  parseOrExit(flags, args);
  return key;
}

void status(const Args& args) {
  FlagSet flags;
  flags.describe(std::string(kStatusUsage));
  parseOrExit(flags, args);
  failOn(api::SyncStatus(), "Status failed: ", "\n");
}

void diff(const Args& args) {
  std::string key = parseDescribedKey(args, kDiffUsage);
  if (key.empty()) fail("Please specify a key.\n");
  failOn(api::Diff(key), "Diff failed: ", "\n");
}

void sync(const Args& args) {
  bool dryRun = false;
  FlagSet flags;
  flags.describe(std::string(kSyncUsage));
  flags.defineSwitch("n", "Show what would be done and change nothing", &dryRun);
  parseOrExit(flags, args);
  Result<api::SyncOutcome> synced = api::Sync(dryRun);
  if (!synced) fail("Sync failed: " + synced.error().text + "\n");
  if (!synced.value().clean) std::exit(1);
}

void history(const Args& args) {
  std::string key = parseDescribedKey(args, kHistoryUsage);
  if (key.empty()) fail("Please specify a key.\n");
  failOn(api::History(key), "History failed: ", "\n");
}

// A version number as typed: decimal digits only, above 0.
std::optional<std::int64_t> versionNumber(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < 1) return std::nullopt;
  return number;
}

void restore(const Args& args) {
  std::string key, version;
  FlagSet flags;
  flags.describe(std::string(kRestoreUsage));
  flags.defineText("k", "File key", &key);
  flags.defineText("v", "Version number, as 'vorly history' lists it", &version);
  parseOrExit(flags, args);
  std::optional<std::int64_t> number = versionNumber(version);
  if (key.empty() || !number) fail("Please specify a key and a version number.\n");
  failOn(api::Restore(key, *number), "Restore failed: ", "\n");
}

// ---- Commands beyond the help text ----

constexpr std::string_view kVersionUsage =
    "Usage: vorly version\n"
    "  Prints the version of vorly, as in \"vorly 1.2.3\".\n";

// Takes no options; -h shows its usage, as the other commands' listings do.
void version(const Args& args) {
  FlagSet flags;
  FlagSet::Parsed parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    writeErr(kVersionUsage);
    std::exit(0);
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    writeErr(parsed.message + "\n" + std::string(kVersionUsage));
    std::exit(2);
  }
  writeOut("vorly " + std::string(kVorlyVersion) + "\n");
}

struct Command {
  std::string_view word;
  void (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"register", registerCmd},
    {"login", login},
    {"logout", logout},
    {"change-password", changePassword},
    {"reset-password", resetPassword},
    {"add", add},
    {"rm", remove},
    {"push", push},
    {"pull", pull},
    {"update", update},
    {"ls", ls},
    {"help", help},
    {"status", status},
    {"diff", diff},
    {"sync", sync},
    {"history", history},
    {"restore", restore},
    {"version", version},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    writeErr("Please specify a command.");
    return 1;
  }
  std::string_view word = argv[1];
  Args rest(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    if (command.word == word) {
      command.run(rest);
      return 0;
    }
  }
  writeErr("Invalid Vorly command: " + std::string(word));
  printHelp();
  return 1;
}
