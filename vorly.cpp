// vorly: keeps configuration files in an online account and brings them onto
// other machines. This file is the entry, the help text and one front end per
// command: parse options, ask, call one operation, report, choose the status.
// Each front end gives the run's exit status, and main returns it: nothing
// else ends the process.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/folders.hpp"
#include "api/sync.hpp"
#include "api/tracking.hpp"
#include "platform/colour.hpp"
#include "platform/flags.hpp"
#include "platform/output.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"

namespace {

using Args = std::vector<std::string>;

// Lists the commands from register to help. Commands such as status, sync or encryption have usage
// texts of their own further down, so a new entry in kCommands does not show up here by itself.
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

// Goes to standard output, both for the help command and after an unknown command word in main,
// where the error line itself goes to standard error.
void printHelp() { writeOut(kHelpText); }

// The run's exit statuses.
constexpr int kSucceeded = 0;           // also a help request
// Two values have two meanings each: 1 is kFailed and kDiffers, 2 is kBadOptions and
// kRegistryNotWritten. Return the constant that fits the meaning, so that one of them can be
// changed without touching the other.
constexpr int kFailed = 1;              // every failure that vorly reports itself
constexpr int kBadOptions = 2;          // an option error
constexpr int kRegistryNotWritten = 2;  // a registry file that cannot be written
constexpr int kConflictsLeft = 3;       // sync: conflicts left alone, nothing failed
constexpr int kDiffers = 1;             // status and diff with --exit-code: something differs

// Writes the failure line to standard error; gives status 1.
int fail(std::string_view line) {
  // The text goes out as the caller gave it; no line feed is added here.
  writeErr(line);
  return kFailed;
}

// Reports an operation's error and gives the run's status: the command's
// failure line, `prefix` + error text + `suffix`, and status 1. A registry
// file that cannot be read or written ends every command alike, with the
// error's text as its whole message.
int reportFailure(const Error& error, std::string_view prefix, std::string_view suffix) {
  // There is no default case, so a compiler that warns about unhandled enum values points here
  // when a kind is added. The registry kinds return at once, without prefix and suffix; the others
  // break out to the shared line below.
  switch (error.kind) {
    case ErrorKind::kRegistryUnreadable: writeErr(error.text); return kFailed;
    case ErrorKind::kRegistryUnwritable: writeErr(error.text); return kRegistryNotWritten;
    case ErrorKind::kCommandFailed:
    case ErrorKind::kNoRoom:  // the service's own kinds
    case ErrorKind::kStoreUnavailable: break;
  }
  // With the prefix "Login error: ", the suffix "\n" and an error text T, the line is "Login
  // error: T" and a line feed.
  return fail(std::string(prefix) + error.text + std::string(suffix));
}

// Parses a command's options into the values defined on `flags`. A help
// request or an option error stops the command: its message goes to standard
// error, and the status to end with comes back (0 for help, 2 for an error).
// Nothing comes back when the command goes on.
std::optional<int> parseOptions(FlagSet& flags, const Args& args) {
  // Parsing writes through the pointers given when the options were defined, so a front end
  // defines them all before it calls this and reads its variables only afterwards.
  FlagSet::Parsed parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::kParsed) return std::nullopt;
  writeErr(flags.stopMessage(parsed));
  return parsed.outcome == FlagSet::Outcome::kHelp ? kSucceeded : kBadOptions;
}

// ---- Account commands ----

// The word after register or login that takes the password from the next
// line of standard input, for scripts; without it the password is typed
// hidden at the terminal.
constexpr std::string_view kPasswordStdin = "--password-stdin";

// Looks through all the words after the command, so the switch may stand anywhere among them.
// Register and login have no FlagSet: other words are passed over without a message.
bool passwordFromStdin(const Args& args) {
  for (const std::string& arg : args) {
    if (arg == kPasswordStdin) return true;
  }
  return false;
}

// Asks for the email address and the password, as register and login do.
// From a script (--password-stdin) the two lines are read with no prompt,
// so that its output holds only the outcome.
void askCredentials(const Args& args, std::string& email, std::string& password) {
  // The order is fixed for scripts: the first line is the email address, the second the password.
  // Both are trimmed, as typed answers are, so a carriage return left at the end of a line does
  // not become part of the password.
  if (passwordFromStdin(args)) {
    email = trimSpace(promptLine(""));
    password = trimSpace(promptLine(""));
    return;
  }
  email = trimSpace(promptLine("Enter Email: "));
  password = trimSpace(promptHidden("Enter Password: "));
  writeOut("\n");  // the user's Enter after the password was not echoed
}

// Not called register like its command word, because that is a reserved word in C++.
int registerCmd(const Args& args) {
  std::string email, password;
  askCredentials(args, email, password);
  // `failed` holds the outcome in either case; the branch is taken when it is not ok. The
  // declaration inside the if keeps it out of the code below, and the other front ends use the
  // same form.
  if (Status failed = api::Register(email, password); !failed.ok()) {
    return reportFailure(failed.error(), "Registration error: ", "\n");
  }
  writeOut("Registration successful.\n");
  return kSucceeded;
}

// Takes the same steps as registerCmd, so the two accept the same input from a terminal or a
// script.
int login(const Args& args) {
  std::string email, password;
  askCredentials(args, email, password);
  if (Status failed = api::Login(email, password); !failed.ok())
    return reportFailure(failed.error(), "Login error: ", "\n");
  writeOut("Login successful.\n");
  return kSucceeded;
}

int logout(const Args& args) {
  bool others = false, all = false;
  FlagSet flags;
  flags.defineSwitch("o", "Logout all OTHER sessions", &others);
  flags.defineSwitch("a", "Logout ALL sessions", &all);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // The two switches name different scopes, so giving both is refused before anything is sent.
  // This is a plain failure with status 1, not an option error with status 2, since each option is
  // valid by itself.
  if (others && all) return fail("Specify either -a, -o, or neither.");

  // -a gives "all" and -o gives "others". As both together were refused above, the order of the
  // two tests does not matter.
  std::string scope = all ? "all" : others ? "others" : "";
  if (Status failed = api::Logout(scope); !failed.ok())
    return reportFailure(failed.error(), "Logout error: ", "\n");
  writeOut("Logout successful.\n");
  return kSucceeded;
}

// Has two ways to prove the right to change: a token from the reset email with -t, or the current
// password without it. Each way asks for its proof first and the new password second, and calls
// its own operation.
int changePassword(const Args& args) {
  bool withToken = false;
  FlagSet flags;
  flags.defineSwitch("t", "Indicate a password reset with token", &withToken);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;

  if (withToken) {
    std::string token = trimSpace(promptHidden("Paste reset token from your email: "));
    // The prompt starts with a line feed because the Enter that ended the hidden token was not
    // echoed; without it this prompt would follow on the same line. The separate line feed after
    // it does the same for the result.
    std::string newPassword = trimSpace(promptHidden("\nEnter new password: "));
    writeOut("\n");
    if (Status failed = api::ResetPassword(token, newPassword); !failed.ok()) {
      return reportFailure(failed.error(), "Account update error: ", "");
    }
    writeOut("Password reset successful. If you now need to login run 'vorly login'.\n");
    return kSucceeded;
  }
  // Both answers are trimmed before they are sent: a typed "  old pass\t" goes out as "old pass",
  // with its inner space kept.
  std::string currentPassword = trimSpace(promptHidden("Enter current password: "));
  std::string newPassword = trimSpace(promptHidden("\nEnter new password: "));
  writeOut("\n");
  // Both arguments are strings, so the compiler would not notice a swap: the current password
  // comes first, the new one second.
  if (Status failed = api::ChangePassword(currentPassword, newPassword); !failed.ok()) {
    return reportFailure(failed.error(), "Account update error: ", "");
  }
  writeOut("Password change successful.\n");
  return kSucceeded;
}

// The parameter has no name because words after the command are ignored, as they are in update, ls
// and help.
int resetPassword(const Args&) {
  std::string email = trimSpace(promptLine("Enter email address: "));
  if (Status failed = api::SendPasswordResetEmail(email); !failed.ok()) {
    return reportFailure(failed.error(), "Password reset error: ", "");
  }
  // The sentence is conditional, so a successful run does not tell whether the address belongs to
  // an account.
  writeOut("If the account exists, instructions have been sent to the account-holder's email address.\n");
  return kSucceeded;
}

// ---- File commands ----

// Defines the one option -k of rm, push, pull, diff and history.
void defineKey(FlagSet& flags, std::string& key) { flags.defineText("k", "File key", &key); }

int add(const Args& args) {
  std::string path, key;
  FlagSet flags;
  flags.defineText("f", "File path", &path);
  flags.defineText("k", "File key", &key);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // Both options are needed and one message covers either being absent. An option given with an
  // empty value counts as absent, since only the resulting text is tested.
  if (key.empty() || path.empty()) return fail("Please specify at least a key and a file path.\n");

  // The key goes first and the path second; both are strings, so a swap would compile.
  if (Status failed = api::Add(key, path); !failed.ok())
    return reportFailure(failed.error(), "Add failed: ", "\n");
  writeOut("Added " + key + " (" + path + ")\n");
  return kSucceeded;
}

// Runs for the word rm.
int remove(const Args& args) {
  std::string key;
  FlagSet flags;
  defineKey(flags, key);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // Tested only after the options were parsed, so a help request is answered even when no key was
  // given. The other commands that need a key or a prefix keep this order too.
  if (key.empty()) return fail("Please specify a key.\n");
  if (Status failed = api::Remove(key); !failed.ok())
    return reportFailure(failed.error(), "Removal failed: ", "\n");
  writeOut("Removed " + key + ".\n");
  return kSucceeded;
}

int push(const Args& args) {
  std::string key;
  FlagSet flags;
  defineKey(flags, key);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (key.empty()) return fail("Please specify a key name.\n");
  // An empty key has been refused by now, so api::Push is not called without one.
  if (Status failed = api::Push(key); !failed.ok())
    return reportFailure(failed.error(), "Push failed: ", "\n");
  writeOut("Pushed " + key + ".\n");
  return kSucceeded;
}

int pull(const Args& args) {
  std::string key;
  FlagSet flags;
  defineKey(flags, key);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (key.empty()) return fail("Please specify at least a key name.\n");
  // Unlike restore, this takes no version number; the key is all that api::Pull is told.
  if (Status failed = api::Pull(key); !failed.ok())
    return reportFailure(failed.error(), "Pull failed: ", "\n");
  writeOut("Pulled " + key + ".\n");
  return kSucceeded;
}

int update(const Args&) {
  if (Status failed = api::Update(); !failed.ok())
    return reportFailure(failed.error(), "Update failed: ", "\n");
  writeOut("Vorly registry updated successfully.\n");
  return kSucceeded;
}

int ls(const Args&) {
  // Nothing is written here on success: the listing itself is left to api::List.
  if (Status failed = api::List(); !failed.ok()) return reportFailure(failed.error(), "List failed: ", "\n");
  return kSucceeded;
}

// Wraps printHelp in the signature that the kCommands table needs. Asking for help this way is a
// success, while main shows the same text after an unknown word and ends with kFailed.
int help(const Args&) {
  printHelp();
  return kSucceeded;
}

// ---- Status, diff, sync, history and restore ----

constexpr std::string_view kStatusUsage =
    "Usage: vorly status [--exit-code] [--json]\n"
    "\tShows each tracked key's state and local path, then the account's keys\n"
    "\tthat this machine does not track. The states:\n"
    "\t  up to date              the local file is the account's copy\n"
    "\t  changed here            edited here since the last sync\n"
    "\t  changed in account      changed elsewhere since the last sync\n"
    "\t  changed on both         both: a conflict\n"
    "\t  differs                 they differ, and no last sync is known here\n"
    "\t  re-added in account     removed and added again elsewhere: a conflict\n"
    "\t  mode changed here       same content, permission bits changed here\n"
    "\t  mode changed in account same content, permission bits changed elsewhere\n"
    "\t  missing here            no local file\n"
    "\t  unreadable here         the local file cannot be read\n"
    "\t  gone from account       the account no longer has the key\n";
// The three words after --color appear again in the option's description and in the error message
// of diff; keep them in step with what parseColourChoice accepts.
constexpr std::string_view kDiffUsage =
    "Usage: vorly diff -k KEY [--exit-code] [--color=auto|always|never]\n"
    "\tShows how the local file differs from the account's copy (diff -u).\n";
// The status 3 named here is kConflictsLeft, and the condition "nothing failed" is the order of
// the last two tests in sync; change them together.
constexpr std::string_view kSyncUsage =
    "Usage: vorly sync [-a] [-n]\n"
    "\tPulls the keys changed only in the account, pushes those changed only\n"
    "\there, and leaves alone those changed on both sides (conflicts).\n"
    "\tEnds with status 3 when conflicts are left and nothing failed.\n";
constexpr std::string_view kHistoryUsage =
    "Usage: vorly history -k KEY [--json]\n"
    "\tLists the versions of the key that the account keeps, newest first.\n";
constexpr std::string_view kForgetUsage =
    "Usage: vorly forget -k KEY\n"
    "\tStops tracking the key on this machine. The local file and the\n"
    "\taccount's copy are left as they are.\n";
// The two forms exclude each other: restore refuses -v and -b in one call.
constexpr std::string_view kRestoreUsage =
    "Usage: vorly restore -k KEY -v N\n"
    "\tWrites version N of the key to the local file, keeping a backup of a\n"
    "\tlocal edit; 'vorly push -k KEY' then makes it the account's version.\n"
    "       vorly restore -k KEY -b N\n"
    "\tWrites backup N of the key (see 'vorly backups') to the local file.\n";
constexpr std::string_view kBackupsUsage =
    "Usage: vorly backups -k KEY\n"
    "\tLists the backups of local edits that this machine keeps of the key,\n"
    "\tnewest first.\n";

// Defines --exit-code of status and diff.
void defineExitCode(FlagSet& flags, bool& exitCode) {
  // The address of the caller's variable is handed on and written during parsing, so `exitCode`
  // has to live at least as long as the FlagSet is used. A local variable of the front end does.
  flags.defineSwitch("exit-code", "End with status 1 when anything differs", &exitCode);
}

// Defines --json of status and history.
void defineJson(FlagSet& flags, bool& json) {
  flags.defineSwitch("json", "Write one JSON object, as docs/protocol.md describes", &json);
}

// The report is left to api::SyncStatus, in text or JSON; this front end only turns the answer
// into an exit status.
int status(const Args& args) {
  bool exitCode = false, json = false;
  FlagSet flags;
  flags.describe(std::string(kStatusUsage));
  defineExitCode(flags, exitCode);
  defineJson(flags, json);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  Result<bool> differs = api::SyncStatus(json);
  if (!differs.ok()) return reportFailure(differs.error(), "Status failed: ", "\n");
  // A difference alone is no failure: without --exit-code the status is 0 whether or not something
  // differs, and with it a difference gives 1.
  return exitCode && differs.value() ? kDiffers : kSucceeded;
}

int diff(const Args& args) {
  std::string key, colour;
  bool exitCode = false;
  FlagSet flags;
  flags.describe(std::string(kDiffUsage));
  defineKey(flags, key);
  defineExitCode(flags, exitCode);
  flags.defineText("color", "Colour the differences: auto (on a terminal), always or never", &colour);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // The colour word is checked before the key, so a wrong one is reported even if -k is missing
  // too. It counts as an option error: the message carries the usage listing and the status is 2,
  // as when parseOptions stops a command.
  std::optional<ColourChoice> choice = parseColourChoice(colour);
  if (!choice) {
    writeErr("invalid value " + quoteForMessage(colour) + " for flag -color: auto, always or never\n" +
             flags.usageListing());
    return kBadOptions;
  }
  if (key.empty()) return fail("Please specify a key.\n");
  // The decision is made here, for standard output, so that `auto` can depend on whether that is a
  // terminal; api::Diff receives a plain yes or no.
  Result<bool> differs = api::Diff(key, useColour(*choice, STDOUT_FILENO));
  if (!differs.ok()) return reportFailure(differs.error(), "Diff failed: ", "\n");
  return exitCode && differs.value() ? kDiffers : kSucceeded;
}

// Shares its name with the sync call of <unistd.h>. Inside this unnamed namespace the name finds
// this function first, which is what the kCommands table relies on.
int sync(const Args& args) {
  bool dryRun = false, takeNewKeys = false;
  FlagSet flags;
  flags.describe(std::string(kSyncUsage));
  flags.defineSwitch("a", "Also take the account's keys not tracked here, at their default paths",
                     &takeNewKeys);
  flags.defineSwitch("n", "Show what would be done and change nothing", &dryRun);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // Two bools in a fixed order, dry run first. Swapping them would compile, and -n would then no
  // longer mean a dry run.
  Result<api::SyncOutcome> synced = api::Sync(dryRun, takeNewKeys);
  // This error ends the whole run. A failure of single keys comes back inside the outcome instead
  // and is turned into a status below.
  if (!synced.ok()) return reportFailure(synced.error(), "Sync failed: ", "\n");
  // A conflict or a key that failed has its line in the report already.
  if (synced.value().failed) return kFailed;
  // Failure outranks conflict: a run with a failed key and a conflict ends with 1, one with
  // conflicts alone with 3, and one with neither with 0. A script that sees 3 therefore knows that
  // nothing failed.
  return synced.value().conflicts ? kConflictsLeft : kSucceeded;
}

int forget(const Args& args) {
  std::string key;
  FlagSet flags;
  flags.describe(std::string(kForgetUsage));
  defineKey(flags, key);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (key.empty()) return fail("Please specify a key.\n");
  // The result carries the local path, which the message needs in order to name the file that
  // stays behind.
  Result<std::string> path = api::Forget(key);
  if (!path.ok()) return reportFailure(path.error(), "Forget failed: ", "\n");
  writeOut("No longer tracking " + key + " here; " + path.value() +
           " and the account's copy are left as they are.\n");
  return kSucceeded;
}

int history(const Args& args) {
  std::string key;
  bool json = false;
  FlagSet flags;
  flags.describe(std::string(kHistoryUsage));
  defineKey(flags, key);
  defineJson(flags, json);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (key.empty()) return fail("Please specify a key.\n");
  // The JSON switch is only passed on; the output in either form is left to api::History.
  if (Status failed = api::History(key, json); !failed.ok())
    return reportFailure(failed.error(), "History failed: ", "\n");
  return kSucceeded;
}

// A version number as typed: decimal digits only, above 0.
std::optional<std::int64_t> versionNumber(const std::string& text) {
  // 18 digits is the longest length that cannot overflow: 999999999999999999 is below the int64
  // limit of 9223372036854775807, while some numbers of 19 digits are above it. The length is
  // counted as typed, so leading zeros use it up too.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t number = 0;
  for (char c : text) {
    // Signs, spaces and points are refused here as well, so "+3", "-3" and "3 " are not numbers.
    if (c < '0' || c > '9') return std::nullopt;
    // Shifts the digits read so far one place to the left and adds the next: "42" gives 4, then 4
    // * 10 + 2 = 42. A zero in front changes nothing, so "007" is 7.
    number = number * 10 + (c - '0');
  }
  // Refuses "0" and "000", which pass the digit test; numbering starts at 1.
  if (number < 1) return std::nullopt;
  return number;
}

int restore(const Args& args) {
  // The numbers are taken as text so that versionNumber decides what counts as one and the error
  // message can quote exactly what was typed.
  std::string key, version, backup;
  FlagSet flags;
  flags.describe(std::string(kRestoreUsage));
  defineKey(flags, key);
  flags.defineText("v", "Version number, as 'vorly history' lists it", &version);
  flags.defineText("b", "Backup number, as 'vorly backups' lists it, in place of -v", &backup);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // -b selects the backup form. This whole branch returns, so the code below it deals with -v
  // alone.
  if (!backup.empty()) {
    std::optional<std::int64_t> number = versionNumber(backup);
    // What is missing or doubled is reported before a bad number, because the next message puts
    // the key into the command it suggests and needs one.
    if (key.empty() || !version.empty()) return fail("Please specify a key and either -v or -b.\n");
    if (!number) {
      return fail("Not a backup number: " + quoteForMessage(backup) + "; 'vorly backups -k " + key +
                  "' lists them, numbered from 1.\n");
    }
    // The optional is read only here, after the empty case has returned.
    if (Status failed = api::RestoreBackup(key, *number); !failed.ok())
      return reportFailure(failed.error(), "Restore failed: ", "\n");
    return kSucceeded;
  }
  // An empty text gives no number either, so the next test comes before the one on `number`: a
  // missing -v is then reported as missing and not as a bad version number.
  std::optional<std::int64_t> number = versionNumber(version);
  if (key.empty() || version.empty()) return fail("Please specify a key and a version number.\n");
  if (!number) {
    return fail("Not a version number: " + quoteForMessage(version) + "; 'vorly history -k " + key +
                "' lists the versions, numbered from 1.\n");
  }
  // The number is known to be 1 or more here, but not whether the account keeps that version; such
  // a failure has to come back from api::Restore.
  if (Status failed = api::Restore(key, *number); !failed.ok())
    return reportFailure(failed.error(), "Restore failed: ", "\n");
  return kSucceeded;
}

// The numbers in this listing are the ones that restore takes with -b.
int backups(const Args& args) {
  std::string key;
  FlagSet flags;
  flags.describe(std::string(kBackupsUsage));
  defineKey(flags, key);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (key.empty()) return fail("Please specify a key.\n");
  if (Status failed = api::Backups(key); !failed.ok())
    return reportFailure(failed.error(), "Backups failed: ", "\n");
  return kSucceeded;
}

// ---- Encryption ----

constexpr std::string_view kEncryptionUsage =
    "Usage: vorly encryption enable|status|recover|disable [--password-stdin]\n"
    "\tenable:  encrypts every file of the account from now on, on every machine\n"
    "\tstatus:  says whether the account's files are encrypted and this machine holds the key\n"
    "\trecover: unlocks the key with the recovery code after a password reset\n"
    "\tdisable: stores every file of the account unencrypted again, on every machine\n";
// Each subcommand hands its own text to its FlagSet; kEncryptionUsage is shown when no subcommand
// word matches.
constexpr std::string_view kEnableUsage =
    "Usage: vorly encryption enable [--password-stdin]\n"
    "\tMakes a key that encrypts every file of the account, on this machine and every\n"
    "\tother, re-uploads the files encrypted, drops the unencrypted versions, and shows\n"
    "\ta recovery code. Asks for the account password. Run again after it was cut short,\n"
    "\tit finishes the job and shows a new recovery code.\n";
constexpr std::string_view kEncryptionStatusUsage =
    "Usage: vorly encryption status\n"
    "\tSays whether the account's files are encrypted and whether this machine holds the key.\n";
constexpr std::string_view kRecoverUsage =
    "Usage: vorly encryption recover [--password-stdin]\n"
    "\tUnlocks the account's key with the recovery code, keeps it on this machine and\n"
    "\twraps it under the account's password now. Asks for the code and the password.\n";

constexpr std::string_view kDisableUsage =
    "Usage: vorly encryption disable [--password-stdin]\n"
    "\tRe-uploads every file of the account unencrypted, then has the service remove the\n"
    "\tencryption key and the encrypted versions it kept; every machine sends plaintext\n"
    "\tfrom then on. Asks for the account password.\n";

// A secret asked for: a line of standard input with --password-stdin,
// typed hidden at the terminal otherwise.
std::string askSecret(bool fromStdin, std::string_view prompt) {
  // The prompt is passed on in both cases, while askCredentials gives an empty one when it reads
  // for a script. White space at the ends is dropped, so a code pasted with a stray space or line
  // feed still fits.
  std::string typed = trimSpace(fromStdin ? promptLine(prompt) : promptHidden(prompt));
  writeOut("\n");  // as after the credentials: the answer's line ends here
  return typed;
}

int encryptionEnable(const Args& args) {
  bool fromStdin = false;
  FlagSet flags;
  flags.describe(std::string(kEnableUsage));
  flags.defineSwitch("password-stdin", "Read the password from standard input", &fromStdin);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // Asked for only after the options were parsed, so a help request or a mistyped option ends the
  // command without a prompt.
  std::string password = askSecret(fromStdin, "Enter Password: ");
  Result<api::EncryptionEnabled> enabled = api::EnableEncryption(password);
  if (!enabled.ok()) return reportFailure(enabled.error(), "Encryption failed: ", "\n");
  // A reference into `enabled`, which therefore has to stay alive and unchanged until the last
  // message is written.
  const api::EncryptionEnabled& done = enabled.value();
  writeOut("Encryption is on: every upload of this account, from any machine, is encrypted.\n");
  // Each count picks its own noun: with 1 file and 3 versions the line reads "1 file re-uploaded
  // encrypted; the service dropped 3 unencrypted versions."
  writeOut(std::to_string(done.files) + (done.files == 1 ? " file" : " files") +
           " re-uploaded encrypted; the service dropped " + std::to_string(done.dropped) +
           (done.dropped == 1 ? " unencrypted version.\n" : " unencrypted versions.\n"));
  // Unencrypted versions that remain are no failure: encryption is on and the status stays 0. The
  // user is told to run the command again for them.
  if (done.kept > 0) {
    writeOut(
        "The service still holds " + std::to_string(done.kept) +
        " unencrypted current versions, uploaded meanwhile; run 'vorly encryption enable' again later.\n");
  }
  // The code is written once, between blank lines so that it stands out. It goes to standard
  // output, so a script that captures the output captures the code too.
  writeOut("\nRecovery code: " + done.recoveryCode + "\n\n");
  // Said only when an earlier code was replaced, so that the user does not keep a code that no
  // longer opens anything.
  if (done.replacedCode) writeOut("It replaces any recovery code shown before, which no longer works.\n");
  writeOut(
      "Write it down and keep it apart from your password. Without your password or this code,\n"
      "nobody can read your files, the service's operator included.\n");
  return kSucceeded;
}

int encryptionStatus(const Args& args) {
  FlagSet flags;
  flags.describe(std::string(kEncryptionStatusUsage));
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  Result<api::EncryptionState> state = api::EncryptionStatus();
  if (!state.ok()) return reportFailure(state.error(), "Encryption status failed: ", "\n");
  // Off is an answer and not an error, so it ends with status 0 as well; a script has to read the
  // text to tell on from off.
  if (!state.value().on) {
    writeOut("Encryption is off: the service stores this account's files as they are.\n");
    return kSucceeded;
  }
  // The first 16 characters are enough to compare keys between machines by eye. A shorter
  // identifier is shown whole, since substr stops at the end of the string.
  writeOut("Encryption is on (key " + state.value().keyId.substr(0, 16) + ").\n");
  // Not holding the key is no failure either: the message says that the password will be asked for
  // when the key is first needed.
  writeOut(state.value().held ? "This machine holds the key.\n"
                              : "This machine does not hold the key yet: it asks for the password the "
                                "first time it needs it.\n");
  return kSucceeded;
}

int encryptionRecover(const Args& args) {
  bool fromStdin = false;
  FlagSet flags;
  flags.describe(std::string(kRecoverUsage));
  flags.defineSwitch("password-stdin", "Read the code and the password from standard input", &fromStdin);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // The recovery code comes first and the password second, at the terminal and on standard input
  // alike. Despite its name, --password-stdin covers both, so a script has to supply two lines in
  // this order.
  std::string code = askSecret(fromStdin, "Enter Recovery Code: ");
  std::string password = askSecret(fromStdin, "Enter Password: ");
  // Both are strings, so the order of code and password is not checked by the compiler.
  if (Status failed = api::RecoverEncryption(code, password); !failed.ok())
    return reportFailure(failed.error(), "Recovery failed: ", "\n");
  writeOut("The encryption key is unlocked on this machine and wrapped under your password again.\n");
  return kSucceeded;
}

int encryptionDisable(const Args& args) {
  bool fromStdin = false;
  FlagSet flags;
  flags.describe(std::string(kDisableUsage));
  flags.defineSwitch("password-stdin", "Read the password from standard input", &fromStdin);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  // As in encryptionEnable, the prompt waits until the options are known to be good.
  std::string password = askSecret(fromStdin, "Enter Password: ");
  Result<api::EncryptionDisabled> disabled = api::DisableEncryption(password);
  if (!disabled.ok()) return reportFailure(disabled.error(), "Disabling encryption failed: ", "\n");
  const api::EncryptionDisabled& done = disabled.value();
  writeOut(
      "Encryption is off: the service stores this account's files as they are, and every machine\n"
      "sends them unencrypted from now on.\n");
  // Singular and plural are chosen separately: 2 files and 1 version give "2 files re-uploaded
  // unencrypted; the service dropped 1 encrypted version, which no one could read without the
  // key."
  writeOut(std::to_string(done.files) + (done.files == 1 ? " file" : " files") +
           " re-uploaded unencrypted; the service dropped " + std::to_string(done.dropped) +
           (done.dropped == 1 ? " encrypted version" : " encrypted versions") +
           ", which no one could read without the key.\n");
  return kSucceeded;
}

// Pairs a word with its front end, as Command does for the top level. The words point at string
// literals, which last for the whole run.
struct Subcommand {
  std::string_view word;
  int (*run)(const Args&);
};

// A new subcommand needs an entry here and a line in kEncryptionUsage; nothing ties the two
// together.
constexpr Subcommand kEncryptionCommands[] = {
    {"enable", encryptionEnable},
    {"status", encryptionStatus},
    {"recover", encryptionRecover},
    {"disable", encryptionDisable},
};

// A second level of dispatch below main: the first word picks the subcommand, and its exit status
// is passed up unchanged.
int encryption(const Args& args) {
  if (!args.empty()) {
    for (const Subcommand& command : kEncryptionCommands) {
      // The subcommand gets the words after its own: {"enable", "--password-stdin"} becomes
      // {"--password-stdin"}. The check for an empty list above makes both args[0] and begin() + 1
      // valid.
      if (command.word == args[0]) return command.run(Args(args.begin() + 1, args.end()));
    }
  }
  writeErr(kEncryptionUsage);
  // Reached when no word was given or none matched. -h or --help as the first word then counts as
  // a help request with status 0, and all else as an option error with status 2. After a
  // subcommand word, help is handled by that subcommand's own FlagSet.
  bool help = !args.empty() && (args[0] == "-h" || args[0] == "--help");
  return help ? kSucceeded : kBadOptions;
}

// ---- Tracked folders ----

constexpr std::string_view kTrackUsage =
    "Usage: vorly track -k PREFIX [-d FOLDER]\n"
    "\tTracks a whole folder: each file below it is the key PREFIX/PATH, uploaded\n"
    "\tnow and kept up to date by 'vorly sync', as are files added to it or\n"
    "\tremoved from it later. On another machine, without -d, the folder is\n"
    "\tbrought to the path it was tracked with. A .vorlyignore file in the\n"
    "\tfolder lists paths to leave out, in gitignore's syntax.\n";
constexpr std::string_view kUntrackUsage =
    "Usage: vorly untrack -k PREFIX\n"
    "\tStops tracking the folder on this machine; its files and the account's\n"
    "\tcopies stay as they are.\n";

int track(const Args& args) {
  std::string prefix, folder;
  FlagSet flags;
  flags.describe(std::string(kTrackUsage));
  flags.defineText("k", "Key prefix of the folder's files", &prefix);
  // May be left out: unlike the prefix it is not tested below, and api::Track gets whatever came
  // in. The usage text says what happens without it on another machine.
  flags.defineText("d", "The folder", &folder);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (prefix.empty()) return fail("Please specify a key prefix.\n");
  // The prefix goes first and the folder second, both strings.
  if (Status failed = api::Track(prefix, folder); !failed.ok())
    return reportFailure(failed.error(), "Track failed: ", "\n");
  writeOut("Tracking " + prefix + "/.\n");
  return kSucceeded;
}

int untrack(const Args& args) {
  std::string prefix;
  FlagSet flags;
  flags.describe(std::string(kUntrackUsage));
  flags.defineText("k", "Key prefix of the folder's files", &prefix);
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  if (prefix.empty()) return fail("Please specify a key prefix.\n");
  if (Status failed = api::Untrack(prefix); !failed.ok())
    return reportFailure(failed.error(), "Untrack failed: ", "\n");
  // Adds the slash only if the prefix does not end in one, so "nvim" and "nvim/" are both reported
  // as "nvim/". back() needs a non-empty string, which the test for an empty prefix ensures.
  writeOut("No longer tracking " + prefix + (prefix.back() == '/' ? "" : "/") +
           " here; its files and the account are unchanged.\n");
  return kSucceeded;
}

// ---- Commands beyond the help text ----

constexpr std::string_view kVersionUsage =
    "Usage: vorly version\n"
    "  Prints the version of vorly, as in \"vorly 1.2.3\".\n";

// Takes no options; -h shows its usage, as the other commands' listings do.
int version(const Args& args) {
  FlagSet flags;
  flags.describe(std::string(kVersionUsage));
  if (std::optional<int> stopped = parseOptions(flags, args)) return *stopped;
  writeOut("vorly " + std::string(kVorlyVersion) + "\n");
  return kSucceeded;
}

// The shared signature is what lets main treat all commands alike: a front end gets the words
// after its own and returns the status.
struct Command {
  std::string_view word;
  int (*run)(const Args&);  // gives the run's exit status
};

// main takes the first entry whose word matches, so a repeated word would hide the later entry.
// The table comes after the front ends because it needs their declarations, and before the end of
// the namespace so that their names are found in it.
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
    {"forget", forget},
    {"backups", backups},
    {"version", version},
    {"encryption", encryption},
    {"track", track},
    {"untrack", untrack},
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: argv[1] and argv + 2 below rely on at least one word after the program
  // name.
  if (argc < 2) return fail("Please specify a command.");
  std::string_view word = argv[1];
  // For "vorly push -k vimrc", argc is 4 and this holds {"-k", "vimrc"}. With the command word
  // alone, argv + 2 equals argv + argc and the list is empty.
  Args rest(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    // Compares the characters and not the pointers, because both sides are string_view. The match
    // is exact: case counts, and abbreviations are not accepted.
    if (command.word == word) return command.run(rest);
  }
  // The complaint goes to standard error and the help text after it to standard output. The status
  // is kFailed and not kBadOptions, which is kept for the options of a known command.
  writeErr("Invalid Vorly command: " + std::string(word));
  printHelp();
  return kFailed;
}
