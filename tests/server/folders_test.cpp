// Tracked folders between three machines of one account: the real service
// in this process, the built vorly-test run with three throwaway homes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/server/service_harness.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using namespace server_testing;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

// 65536 bytes. The size test goes one byte past it, so a larger limit here also makes that test's
// file larger.
constexpr std::size_t kMaxUpload = 64 * 1024;

// Only maxUpload differs from what testSettings gives; a limit set there has no effect on these
// tests.
server::Settings folderSettings(const std::string& data) {
  server::Settings settings = testSettings(data);
  settings.maxUpload = kMaxUpload;
  return settings;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// googletest builds a new fixture for each test, so every test starts with its own service,
// account and three homes, and nothing carries over. Tests drive the client through vorly() or
// ok(), then check the result in the homes' files and, through api, in the account.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so a service that did
    // not start is reported once, here.
    ASSERT_TRUE(service.ok());
    token = api.newAccount("al@example.org");
    // All three homes get the same token, which is what makes them machines of one account.
    for (const TempDir* home : {&a, &b, &c})
      writeFile(home->path() + "/.vorly.json", testing_support::registryText(token, {}));
  }

  // Runs the client and judges nothing, for runs whose exit status or error output is itself under
  // test. Use ok() where a clean run is expected.
  RunResult vorly(const TempDir& home, const std::vector<std::string>& args, const std::string& input = "") {
    // Designated initializers must follow the order in which RunOptions declares its fields.
    testing_support::RunOptions options{.home = home.path(),
                                        .input = input,
                                        .serviceUrl = "https://localhost:" + std::to_string(api.port()),
                                        .certificateFile = service.certificate()};
    // This waits for the client to finish and hands back its output and status, so the order of
    // calls in a test is the order in which the machines act.
    return testing_support::runVorly(args, options);
  }
  // Runs and expects success; gives the standard output.
  std::string ok(const TempDir& home, const std::vector<std::string>& args, const std::string& input = "") {
    RunResult run = vorly(home, args, input);
    // Any text on standard error fails the caller even when the status is 0. These are EXPECT and
    // not ASSERT because googletest's fatal assertions need a function returning void; after a
    // failure the test goes on with whatever output there was.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
  }

  // A file inside the folder ~/nvim of a home, its folders made.
  static std::string in(const TempDir& home, const std::string& rel) { return home.path() + "/nvim/" + rel; }
  // Writes a file below ~/nvim, first making each missing folder on the way. A rel that starts
  // with "../" lands beside nvim in the home, which the test on outside paths uses.
  static void put(const TempDir& home, const std::string& rel, const std::string& content) {
    std::string path = in(home, rel);
    // The search starts just past the home's own slash, so the home itself is not created. With
    // home "/tmp/h" and rel "lua/x", it finds the slashes at 11 and 15 and makes "/tmp/h/nvim",
    // then "/tmp/h/nvim/lua". The result of mkdir is ignored because the folder often exists
    // already.
    for (std::size_t slash = path.find('/', home.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      ::mkdir(path.substr(0, slash).c_str(), 0755);
    writeFile(path, content);
  }
  // Gives the text stored in the link without following it, so a link whose target is absent can
  // be checked too. A path that is missing or not a link gives "".
  static std::string linkTarget(const std::string& path) {
    char target[256] = {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    // Targets beyond 255 bytes come back cut off.
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? "" : std::string(target, static_cast<std::size_t>(length));
  }
  static unsigned modeOf(const std::string& path) {
    // Zeroed so that a failed stat yields mode 0, which no test expects. stat follows links, so
    // for a link this would be the mode of its target.
    struct stat status {};
    ::stat(path.c_str(), &status);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return status.st_mode & 07777;
  }
  // Gives the contents of the backups kept for one key, not their names. A key without a backup
  // folder gives an empty list. The order is readdir's, which is unspecified, so a test expecting
  // several backups should sort them first.
  static std::vector<std::string> backups(const TempDir& home, const std::string& key) {
    std::string folder = home.path() + "/.local/state/vorly/backups/" + encodePathSegment(key);
    std::vector<std::string> contents;
    if (DIR* directory = ::opendir(folder.c_str())) {
      while (dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") contents.push_back(readFile(folder + "/" + name));
      }
      ::closedir(directory);
    }
    return contents;
  }
  // The account's keys, in its order.
  std::vector<std::string> accountKeys() {
    // The answer is scanned as text, which relies on the service writing "key":" without spaces
    // and on keys holding no escaped quote.
    Answer listed = api.list(token);
    std::vector<std::string> keys;
    for (std::size_t at = listed.body.find("\"key\":\""); at != std::string::npos;
         at = listed.body.find("\"key\":\"", at + 1)) {
      // 7 is the length of the marker "key":" with its three quotes. For "key":"nvim/" found at 0,
      // the key starts at 7, the closing quote is at 12, and 5 characters are taken.
      std::size_t start = at + 7;
      keys.push_back(listed.body.substr(start, listed.body.find('"', start) - start));
    }
    return keys;
  }

  // Machine a tracks ~/nvim with a few files; b and c take it.
  void shareFolder() {
    // Leaves the account with three keys (nvim/, nvim/init.lua, nvim/lua/plugins.lua) and both
    // files on every machine. That common synced state is what later edits and removals are
    // measured against.
    put(a, "init.lua", "init\n");
    put(a, "lua/plugins.lua", "plugins\n");
    // Only a gives a local path. b and c name the key alone and get the folder at the path the
    // account has for it, files included, with no separate sync.
    ok(a, {"track", "-k", "nvim", "-d", "nvim"});
    ok(b, {"track", "-k", "nvim"});
    ok(c, {"track", "-k", "nvim"});
  }

  // Declaration order matters: the service is built from data.path(), and api from the service.
  // Destruction runs backwards, so the service is gone before its data directory.
  TempDir data;
  InProcessService service{folderSettings(data.path())};
  Caller api = service.caller();
  std::string token;
  TempDir a, b, c;
};

TEST_F(FolderTest, ATrackedFolderArrivesWholeWithItsLinksAndWithoutWhatItExcludes) {
  put(a, "init.lua", "init\n");
  put(a, "lua/plugins.lua", "plugins\n");
  put(a, "secret.lua", "token\n");
  ::chmod(in(a, "secret.lua").c_str(), 0600);
  // These patterns account for debug.log and cache/big. init.lua.swp and .git/HEAD match neither
  // and are still expected to stay out, so the client excludes them by itself.
  put(a, ".vorlyignore", "# logs stay here\n*.log\n/cache/\n");
  put(a, "debug.log", "log\n");
  put(a, "cache/big", "cached\n");
  put(a, "init.lua.swp", "swap\n");
  put(a, ".git/HEAD", "ref\n");
  ::mkdir(in(a, "empty").c_str(), 0755);
  // The relative target means the same link resolves inside whichever home receives it.
  ASSERT_EQ(::symlink("lua/plugins.lua", in(a, "link.lua").c_str()), 0);
  // Opening a pipe for reading blocks until a writer appears, so a client that tried to read this
  // one would hang here.
  ASSERT_EQ(::mkfifo(in(a, "pipe").c_str(), 0644), 0);

  // The closing count covers files that needed no work, hence 0 right after everything was added.
  // The link is reported as added like a file, though it gets no key of its own below.
  EXPECT_EQ(ok(a, {"track", "-k", "nvim", "-d", "nvim"}),
            "nvim/.vorlyignore: added\n"
            "nvim/init.lua: added\n"
            "nvim/link.lua: added\n"
            "nvim/lua/plugins.lua: added\n"
            "nvim/secret.lua: added\n"
            "nvim/pipe: skipped: neither a regular file nor a symbolic link\n"
            "nvim/empty/: empty folder, not tracked (only files are)\n"
            "nvim/: 0 files up to date in ~/nvim\n"
            "Tracking nvim/.\n");
  // The folder's definition comes first, then its files as ordinary keys.
  EXPECT_EQ(accountKeys(), (std::vector<std::string>{"nvim/", "nvim/.vorlyignore", "nvim/init.lua",
                                                     "nvim/lua/plugins.lua", "nvim/secret.lua"}));
  // Links live in the folder's definition, one line each with name and target. Files are not
  // listed there; they are found by their key prefix.
  EXPECT_EQ(api.fetch(token, "nvim/").body, "vorly folder 1\nlink link.lua lua/plugins.lua\n");
  // The registry keeps the path in its ~ form, not as this home's absolute path. The match
  // includes the line break and indentation, so a change in JSON formatting fails it.
  EXPECT_TRUE(
      contains(readFile(a.path() + "/.vorly.json"), "\"key\": \"nvim/\",\n      \"path\": \"~/nvim\""));

  // b names the prefix alone and gets the folder at its path; c gets it
  // through the specified update, which asks once, for the folder.
  ok(b, {"track", "-k", "nvim"});
  // The empty input line accepts the offered path. The prompt ends without a line break, so the
  // success message follows on the same line.
  EXPECT_EQ(ok(c, {"update"}, "\n"),
            "New file found: nvim/.\nEnter local path for the file (~/nvim): Vorly registry updated "
            "successfully.\n");
  // update is expected to change just the registry; the files are checked after this sync. b needs
  // none, since track already pulled them.
  ok(c, {"sync"});
  for (const TempDir* home : {&b, &c}) {
    SCOPED_TRACE(home->path());
    EXPECT_EQ(readFile(in(*home, "init.lua")), "init\n");
    EXPECT_EQ(readFile(in(*home, "lua/plugins.lua")), "plugins\n");
    EXPECT_EQ(modeOf(in(*home, "secret.lua")), 0600u);
    EXPECT_EQ(linkTarget(in(*home, "link.lua")), "lua/plugins.lua");
    EXPECT_FALSE(fileExists(in(*home, "debug.log")));
    EXPECT_FALSE(fileExists(in(*home, "pipe")));
    EXPECT_FALSE(fileExists(in(*home, "empty")));
  }
  // Five is four files plus the link: the count includes links although they have no key.
  EXPECT_EQ(ok(b, {"status"}), "nvim/               \tfolder, 5 up to date\t~/nvim\n");
  // The specified commands reach a folder's file by its key.
  std::string listing = ok(b, {"ls"});
  EXPECT_TRUE(contains(listing, "nvim/init.lua       \t(default: ~/nvim/init.lua local: ~/nvim/init.lua)\n"))
      << listing;
  EXPECT_FALSE(contains(listing, "INFO:")) << listing;
  EXPECT_EQ(ok(b, {"pull", "-k", "nvim/init.lua"}), "Pulled nvim/init.lua.\n");
  // Adding a folder as a single key must fail, so this goes through vorly() and checks the error
  // and the status.
  RunResult added = vorly(b, {"add", "-k", "dir", "-f", "nvim"});
  EXPECT_EQ(added.err, "Add failed: Unable to read " + b.path() + "/nvim\n");
  EXPECT_EQ(added.status, 1);
}

TEST_F(FolderTest, CreationChangeAndRemovalOnEitherSideReachTheOthers) {
  shareFolder();
  // b edits one file, adds one and removes one.
  writeFile(in(b, "init.lua"), "init v2\n");
  put(b, "lua/new.lua", "new\n");
  ASSERT_EQ(::unlink(in(b, "lua/plugins.lua").c_str()), 0);
  // Telling "removed here" from "new in account" needs the state of the last sync, since in both
  // cases the account has a file that is missing here. None of the three paths counts as up to
  // date.
  EXPECT_EQ(ok(b, {"status"}),
            "nvim/               \tfolder, 0 up to date\t~/nvim\n"
            "nvim/init.lua       \tchanged here      \t~/nvim/init.lua\n"
            "nvim/lua/new.lua    \tnew here          \t~/nvim/lua/new.lua\n"
            "nvim/lua/plugins.lua\tremoved here      \t~/nvim/lua/plugins.lua\n");
  // With --exit-code, differences give status 1, whereas the plain status above ends with 0 for
  // the same state.
  RunResult json = vorly(b, {"status", "--json", "--exit-code"});
  EXPECT_EQ(json.status, 1);
  // The false turns off exceptions, so output that is not JSON gives a discarded value and a
  // failed assertion that prints it.
  nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  ASSERT_EQ(parsed["folders"].size(), 1u) << json.out;
  const nlohmann::json& folder = parsed["folders"][0];
  EXPECT_EQ(folder["key"], "nvim/");
  EXPECT_EQ(folder["path"], "~/nvim");
  std::vector<std::string> states;
  for (const nlohmann::json& file : folder["files"])
    states.push_back(file["key"].get<std::string>() + " " + file["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"nvim/init.lua changedHere", "nvim/lua/new.lua newHere",
                                              "nvim/lua/plugins.lua removedHere"}));
  // The account still holds what b last synced, so only b's side has moved. That is what makes
  // this changedHere and not a conflict.
  EXPECT_EQ(folder["files"][0]["account"]["sha256"], folder["files"][0]["lastSynced"]["sha256"]);
  // The 3 pushed are the changed file, the added one and the removal.
  EXPECT_EQ(ok(b, {"sync"}),
            "nvim/init.lua: pushed\n"
            "nvim/lua/new.lua: added\n"
            "nvim/lua/plugins.lua: removed here; removed from the account\n"
            "nvim/: 0 files up to date in ~/nvim\n"
            "Synced: 0 pulled, 3 pushed, 0 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not "
            "tracked here.\n");
  EXPECT_EQ(accountKeys(), (std::vector<std::string>{"nvim/", "nvim/init.lua", "nvim/lua/new.lua"}));

  // a takes all three; the removed file's content is kept in its backups.
  std::string synced = ok(a, {"sync"});
  EXPECT_TRUE(contains(synced,
                       "nvim/init.lua: pulled\nnvim/lua/new.lua: pulled\n"
                       "nvim/lua/plugins.lua: removed in the account; removed here, a copy kept in "))
      << synced;
  EXPECT_EQ(readFile(in(a, "init.lua")), "init v2\n");
  EXPECT_EQ(readFile(in(a, "lua/new.lua")), "new\n");
  EXPECT_FALSE(fileExists(in(a, "lua/plugins.lua")));
  EXPECT_EQ(backups(a, "nvim/lua/plugins.lua"), std::vector<std::string>{"plugins\n"});

  // A removal in the account by the specified rm reaches c the same way.
  EXPECT_EQ(ok(a, {"rm", "-k", "nvim/lua/new.lua"}), "Removed nvim/lua/new.lua.\n");
  // c has not synced since shareFolder, so this one run catches up on everything: it pulls
  // init.lua and drops lua/plugins.lua. new.lua came and went in the account in the meantime.
  synced = ok(c, {"sync"});
  EXPECT_TRUE(contains(synced, "nvim/init.lua: pulled\n")) << synced;
  EXPECT_FALSE(fileExists(in(c, "lua/new.lua")));
  EXPECT_FALSE(fileExists(in(c, "lua")));  // the folder it left empty went too
  EXPECT_EQ(ok(c, {"status"}), "nvim/               \tfolder, 1 up to date\t~/nvim\n");
  // On the machine that ran rm, the file is removed too at its next sync, not added again.
  synced = ok(a, {"sync"});
  // rm took the key out of the account but left a's local copy. As that copy is unchanged since
  // the last sync, it is backed up and removed, not taken for a new file.
  EXPECT_TRUE(contains(synced, "nvim/lua/new.lua: removed in the account; removed here, a copy kept in "))
      << synced;
  EXPECT_EQ(backups(a, "nvim/lua/new.lua"), std::vector<std::string>{"new\n"});
  EXPECT_EQ(accountKeys(), (std::vector<std::string>{"nvim/", "nvim/init.lua"}));
}

TEST_F(FolderTest, RemovalNeverWinsOverAnEdit) {
  shareFolder();
  // b removes init.lua while a edits it: the edit comes back to b.
  ASSERT_EQ(::unlink(in(b, "init.lua").c_str()), 0);
  writeFile(in(a, "init.lua"), "edited on a\n");
  // a must sync first so that its edit is in the account before b's removal is weighed against it.
  ok(a, {"sync"});
  std::string synced = ok(b, {"sync"});
  EXPECT_TRUE(contains(synced, "nvim/init.lua: removed here but changed in the account; pulled\n")) << synced;
  EXPECT_EQ(readFile(in(b, "init.lua")), "edited on a\n");

  // c removes plugins.lua from the account while b edits it: b's edit is added again.
  ASSERT_EQ(::unlink(in(c, "lua/plugins.lua").c_str()), 0);
  // The mirror case: here the removal reaches the account first, and b's unsynced edit meets it.
  ok(c, {"sync"});
  writeFile(in(b, "lua/plugins.lua"), "edited on b\n");
  synced = ok(b, {"sync"});
  EXPECT_TRUE(contains(synced, "nvim/lua/plugins.lua: removed in the account but changed here; added\n"))
      << synced;
  EXPECT_EQ(api.fetch(token, "nvim/lua/plugins.lua").body, "edited on b\n");
}

TEST_F(FolderTest, AFileChangedOnTwoMachinesIsAConflictAndNeitherEditIsLost) {
  shareFolder();
  writeFile(in(a, "init.lua"), "edited on a\n");
  writeFile(in(b, "init.lua"), "edited on b\n");
  ok(a, {"sync"});
  // a's edit reached the account first, so b finds both sides different from its last synced
  // state. The run ends with 3, which ok() would reject.
  RunResult run = vorly(b, {"sync"});
  EXPECT_EQ(
      run.out,
      "nvim/init.lua: conflict: changed here and in the account; see 'vorly diff -k nvim/init.lua'; "
      "'vorly push -k nvim/init.lua' keeps yours, 'vorly pull -k nvim/init.lua' takes the account's (yours "
      "kept as a backup)\n"
      "nvim/: 1 file up to date in ~/nvim\n"
      "Synced: 0 pulled, 0 pushed, 1 up to date, 1 conflict, 0 failed, 0 gone from account, 0 not "
      "tracked here.\n");
  EXPECT_EQ(run.status, 3);  // conflicts remain
  EXPECT_EQ(readFile(in(b, "init.lua")), "edited on b\n");
  EXPECT_EQ(api.fetch(token, "nvim/init.lua").body, "edited on a\n");
  // The way out of a single key's conflict works for a folder's file.
  EXPECT_EQ(ok(b, {"diff", "-k", "nvim/init.lua"}),
            "--- nvim/init.lua (account)\n+++ ~/nvim/init.lua\n@@ -1 +1 @@\n-edited on a\n+edited on b\n");
  // Pulling settles the conflict for the account's version, and b's own text moves to the backups.
  // The status afterwards shows that the pull also updated the sync record.
  ok(b, {"pull", "-k", "nvim/init.lua"});
  EXPECT_EQ(backups(b, "nvim/init.lua"), std::vector<std::string>{"edited on b\n"});
  EXPECT_EQ(ok(b, {"status"}), "nvim/               \tfolder, 2 up to date\t~/nvim\n");
}

TEST_F(FolderTest, AFileTooLargeIsSkippedAndTheRestSynced) {
  shareFolder();
  // 65537 bytes, one more than the service accepts.
  put(a, "huge.bin", std::string(kMaxUpload + 1, 'x'));
  put(a, "small.lua", "small\n");
  // Empty content is a valid file and must be added like any other.
  put(a, "empty.lua", "");
  // One refused file makes the status 1 but does not stop the others from being sent.
  RunResult run = vorly(a, {"sync"});
  EXPECT_TRUE(contains(run.out, "nvim/huge.bin: not added: 413 Content Too Large. ")) << run.out;
  EXPECT_TRUE(contains(run.out, "nvim/empty.lua: added\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "nvim/small.lua: added\n")) << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(api.fetch(token, "nvim/small.lua").body, "small\n");
  EXPECT_EQ(api.fetch(token, "nvim/huge.bin").status, 404);
  ok(b, {"sync"});
  EXPECT_EQ(readFile(in(b, "small.lua")), "small\n");
  // Refused once, it is not sent again while it stays as it is; the sync is clean.
  EXPECT_EQ(ok(a, {"sync"}),
            "nvim/huge.bin: skipped: the account refused it as too large; it is sent again once it changes\n"
            "nvim/: 4 files up to date in ~/nvim\n"
            "Synced: 0 pulled, 0 pushed, 4 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not "
            "tracked here.\n");
  // Changed content lifts the remembered refusal, and at 10 bytes the file now fits.
  writeFile(in(a, "huge.bin"), "now small\n");
  EXPECT_TRUE(contains(ok(a, {"sync"}), "nvim/huge.bin: added\n"));
}

TEST_F(FolderTest, NothingIsReadOrWrittenOutsideTheFolder) {
  shareFolder();
  // A link to a folder outside: recorded as a link, never looked into.
  put(a, "../outside/private", "private\n");
  ASSERT_EQ(::symlink("../outside", in(a, "out").c_str()), 0);
  ok(a, {"sync"});
  EXPECT_EQ(api.fetch(token, "nvim/out/private").status, 404);
  EXPECT_EQ(api.fetch(token, "nvim/").body, "vorly folder 1\nlink out ../outside\n");
  // b has no outside folder yet, so the link arrives dangling and is still created as it is.
  ok(b, {"sync"});
  EXPECT_EQ(linkTarget(in(b, "out")), "../outside");

  // Keys that another client put below the prefix: one through the link, one
  // climbing out of the folder. Neither is written.
  ASSERT_EQ(api.add(token, "nvim/out/evil", "~/nvim/out/evil", "evil\n").status, 200);
  ASSERT_EQ(api.add(token, "nvim/../escaped", "~/escaped", "evil\n").status, 200);
  // Gives b's link a real target. Without it, a write through the link could fail merely for want
  // of a folder and prove nothing.
  put(b, "../outside/keep", "keep\n");
  RunResult run = vorly(b, {"sync"});
  EXPECT_TRUE(contains(run.out, "nvim/out/evil: not pulled: " + b.path() + "/nvim/out is not a folder\n"))
      << run.out;
  EXPECT_EQ(run.status, 1);
  // The two places where the keys would land if followed: through the link, and one level above
  // nvim.
  EXPECT_FALSE(fileExists(b.path() + "/outside/evil"));
  EXPECT_FALSE(fileExists(b.path() + "/escaped"));
  EXPECT_EQ(readFile(b.path() + "/outside/keep"), "keep\n");
}

TEST_F(FolderTest, ANewMachineTakesTheFolderInOneStepAndAFolderMovedAwayRemovesNothing) {
  put(a, "init.lua", "init\n");
  put(a, "lua/plugins.lua", "plugins\n");
  ok(a, {"track", "-k", "nvim", "-d", "nvim"});
  ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "set nu\n").status, 200);
  // With -a the client takes whatever the account has and this machine does not track, single keys
  // as well as folders. The 3 pulled are vimrc and the folder's two files.
  EXPECT_EQ(ok(c, {"sync", "-a"}),
            "nvim/: folder taken at ~/nvim\n"
            "vimrc: taken at ~/.vimrc\n"
            "nvim/init.lua: pulled\n"
            "nvim/lua/plugins.lua: pulled\n"
            "nvim/: 0 files up to date in ~/nvim\n"
            "Synced: 3 pulled, 0 pushed, 0 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not "
            "tracked here.\n");
  EXPECT_EQ(readFile(in(c, "lua/plugins.lua")), "plugins\n");
  EXPECT_TRUE(contains(readFile(c.path() + "/.vorly.json"), "\"key\": \"nvim/\""));

  // The whole folder gone here is no removal of its files: they come back.
  ASSERT_EQ(::rename(in(c, "").c_str(), (c.path() + "/nvim.moved").c_str()), 0);
  // A single missing file in a folder that exists reads "removed here"; with the folder itself
  // missing, the same files read "new in account" and are pulled again.
  EXPECT_EQ(ok(c, {"status"}),
            "vimrc               \tup to date        \t~/.vimrc\n"
            "nvim/               \tfolder, 0 up to date\t~/nvim\n"
            "nvim/init.lua       \tnew in account    \t~/nvim/init.lua\n"
            "nvim/lua/plugins.lua\tnew in account    \t~/nvim/lua/plugins.lua\n");
  std::string synced = ok(c, {"sync"});
  EXPECT_TRUE(contains(synced, "nvim/init.lua: pulled\nnvim/lua/plugins.lua: pulled\n")) << synced;
  // Had the missing files counted as removals, the sync would have deleted their keys from the
  // account.
  EXPECT_EQ(accountKeys(),
            (std::vector<std::string>{"nvim/", "nvim/init.lua", "nvim/lua/plugins.lua", "vimrc"}));
  EXPECT_EQ(readFile(in(c, "init.lua")), "init\n");
}

TEST_F(FolderTest, OnAnEncryptedAccountAFolderTravelsEncryptedAndArrivesPlain) {
  shareFolder();
  // Encryption is switched on after the folder was shared, so the account already holds plain
  // files. The test therefore looks at content written afterwards.
  RunResult enabled = vorly(a, {"encryption", "enable", "--password-stdin"}, "password1\n");
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  writeFile(in(a, "init.lua"), "edited on a\n");
  put(a, "lua/new.lua", "new\n");
  std::string synced = ok(a, {"sync"});
  EXPECT_TRUE(contains(synced, "nvim/init.lua: pushed\n")) << synced;
  EXPECT_TRUE(contains(synced, "nvim/lua/new.lua: added\n")) << synced;
  // The service holds neither the content nor the new file's path in the clear.
  Answer stored = api.fetch(token, "nvim/init.lua");
  EXPECT_EQ(stored.status, 200);
  EXPECT_FALSE(contains(stored.body, "edited on a")) << stored.body;
  EXPECT_FALSE(contains(api.list(token).body, "~/nvim/lua/new.lua"));
  // Status still matches the local plaintext with the encrypted copies, and it gets no password on
  // its input here.
  EXPECT_EQ(ok(a, {"status"}), "nvim/               \tfolder, 3 up to date\t~/nvim\n");

  // b unlocks the key with the password and takes both as their plaintext.
  RunResult taken = vorly(b, {"sync"}, "password1\n");
  EXPECT_TRUE(contains(taken.out, "nvim/init.lua: pulled\n")) << taken.out << taken.err;
  EXPECT_EQ(readFile(in(b, "init.lua")), "edited on a\n");
  EXPECT_EQ(readFile(in(b, "lua/new.lua")), "new\n");
  EXPECT_EQ(readFile(in(b, "lua/plugins.lua")), "plugins\n");
  EXPECT_EQ(ok(b, {"status"}), "nvim/               \tfolder, 3 up to date\t~/nvim\n");
}

TEST_F(FolderTest, UntrackLeavesTheFilesAndTheAccountAlone) {
  shareFolder();
  EXPECT_EQ(ok(b, {"untrack", "-k", "nvim"}),
            "No longer tracking nvim/ here; its files and the account are unchanged.\n");
  EXPECT_EQ(readFile(in(b, "init.lua")), "init\n");
  EXPECT_EQ(accountKeys().size(), 3u);
  // While the folder was tracked, this deletion would have been sent to the account by the next
  // sync. The key count after the sync shows that it was not.
  ASSERT_EQ(::unlink(in(b, "init.lua").c_str()), 0);
  std::string synced = ok(b, {"sync"});
  // The folder counts once as not tracked here; its two files are not counted separately.
  EXPECT_EQ(synced,
            "nvim/: in the account, not tracked here; 'vorly sync -a' takes it at its default path\n"
            "Synced: 0 pulled, 0 pushed, 0 up to date, 0 conflicts, 0 failed, 0 gone from account, 1 not "
            "tracked here.\n");
  EXPECT_EQ(accountKeys().size(), 3u);
  // Untracking twice is an error with status 1, not a silent success.
  RunResult again = vorly(b, {"untrack", "-k", "nvim"});
  EXPECT_EQ(again.err, "Untrack failed: No folder nvim/ is tracked on this machine.\n");
  EXPECT_EQ(again.status, 1);
}

}  // namespace
