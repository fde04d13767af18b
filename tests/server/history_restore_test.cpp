// history and restore: the versions that the account keeps of a key, and an
// older one brought back onto a machine without changing the account.
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "platform/sha256.hpp"
#include "server/http/reply.hpp"
#include "tests/server/two_machines.hpp"

namespace {

using namespace server_testing;

// getline drops the line feeds, and the one at the end of the text adds no empty last line, so the
// size equals the number of lines printed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts with three versions of one key in the account: v1 from add, then v2 and v3 from
// two pushes on machine a. The file on a is left at the newest version, and the key is not brought
// to machine b.
class HistoryRestoreTest : public TwoMachinesTest {
 protected:
  void SetUp() override {
    TwoMachinesTest::SetUp();
    writeFile(a.path() + "/vimrc", "v1\n");
    // The mode is set before add because the tests expect 0600 to be recorded with the versions.
    ASSERT_EQ(::chmod((a.path() + "/vimrc").c_str(), 0600), 0);
    expectRun(a, {"add", "-k", "vimrc", "-f", "vimrc"}, "Added vimrc (vimrc)\n");
    for (const char* content : {"v2\n", "v3 longer\n"}) {
      writeFile(a.path() + "/vimrc", content);
      expectRun(a, {"push", "-k", "vimrc"}, "Pushed vimrc.\n");
    }
  }
};

TEST_F(HistoryRestoreTest, HistoryAsJsonGivesEachVersionsDetails) {
  RunResult run = vorly(a, {"history", "-k", "vimrc", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The false turns exceptions off. Output that is not JSON gives a discarded value, which is no
  // object, so the next check fails and shows the output.
  auto json = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << run.out;
  EXPECT_EQ(json["key"], "vimrc");
  ASSERT_EQ(json["versions"].size(), 3u);
  const auto& newest = json["versions"][0];
  EXPECT_EQ(newest["version"], 3);
  EXPECT_EQ(newest["sha256"], sha256Hex("v3 longer\n"));
  EXPECT_EQ(newest["size"], 10);
  EXPECT_EQ(newest["mode"], "0600");
  EXPECT_TRUE(std::regex_match(newest["modified"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  EXPECT_EQ(newest["current"], true);
  EXPECT_EQ(newest["local"], true);
  EXPECT_EQ(json["versions"][2]["version"], 1);
  EXPECT_EQ(json["versions"][2]["current"], false);
  EXPECT_EQ(json["versions"][2]["local"], false);
}

TEST_F(HistoryRestoreTest, HistoryListsTheVersionsNewestFirst) {
  RunResult run = vorly(a, {"history", "-k", "vimrc"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "Versions of vimrc, newest first:");
  struct Expected {
    std::string version;
    std::string size;
    std::string content;
    std::string marks;
  };
  const Expected expected[] = {
      {"3", "10 bytes", "v3 longer\n", "  current  (the local file)"},
      {"2", "3 bytes", "v2\n", ""},
      {"1", "3 bytes", "v1\n", ""},
  };
  const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.version);
    const std::string& line = lines[i + 1];
    // The columns have fixed places: 6 characters for the version, 20 for the time, two blanks and
    // 14 for the size, then the mode and 12 digits of the hash. Version 3 is thus followed by five
    // blanks and "10 bytes" by six.
    EXPECT_EQ(line.substr(0, 6), e.version + std::string(6 - e.version.size(), ' '));
    EXPECT_TRUE(std::regex_match(line.substr(6, 20), time)) << line;
    EXPECT_EQ(line.substr(26), "  " + e.size + std::string(14 - e.size.size(), ' ') + "0600  " +
                                   sha256Hex(e.content).substr(0, 12) + e.marks);
  }

  run = vorly(a, {"history", "-k", "nothing"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "History failed: 404 Not Found. " + std::string(server::message::kNoSuchFile) + "\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(HistoryRestoreTest, RestoreWritesAnOldVersionLocallyAndPushMakesItCurrent) {
  // This edit was never pushed, so no version in the account holds it and the backup is what saves
  // it when restore overwrites the file.
  writeFile(a.path() + "/vimrc", "unsaved edit\n");
  RunResult run = vorly(a, {"restore", "-k", "vimrc", "-v", "1"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> kept = backups(a, "vimrc");
  ASSERT_EQ(kept, std::vector<std::string>{"unsaved edit\n"});
  std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "Restored version 1 of vimrc to ~/vimrc.");
  // rfind from position 0 can match only at the start, so this checks a prefix and leaves the name
  // inside the backup folder open.
  EXPECT_EQ(lines[1].rfind("The content it replaced is kept in " + backupFolder(a, "vimrc") + "/", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "Run 'vorly push -k vimrc' to make it the account's current version.");
  EXPECT_EQ(readFile(a.path() + "/vimrc"), "v1\n");
  // The account still gives the newest version: restore has changed the local file alone, and it
  // takes the push at the end to make v1 current.
  EXPECT_EQ(api.fetch(token, "vimrc").body, "v3 longer\n");

  // Restored is changed here, so status says so and sync pushes it.
  RunResult status = vorly(a, {"status"});
  EXPECT_NE(status.out.find("changed here"), std::string::npos) << status.out;
  // Restoring what the file holds already keeps no backup.
  expectRun(
      a, {"restore", "-k", "vimrc", "-v", "1"},
      "Restored version 1 of vimrc to ~/vimrc.\nRun 'vorly push -k vimrc' to make it the account's current "
      "version.\n");
  EXPECT_EQ(backups(a, "vimrc").size(), 1u);
  expectRun(a, {"push", "-k", "vimrc"}, "Pushed vimrc.\n");
  EXPECT_EQ(api.fetch(token, "vimrc").body, "v1\n");
}

TEST_F(HistoryRestoreTest, RestoreRefusesWhatItCannotFind) {
  struct Case {
    const TempDir* home;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {&a,
       {"restore", "-k", "vimrc", "-v", "9"},
       "Restore failed: 404 Not Found. " + std::string(server::message::kNoSuchVersion) + "\n"},
      {&b,
       {"restore", "-k", "vimrc", "-v", "1"},
       "Restore failed: vimrc is not tracked on this machine. Run 'vorly pull -k vimrc' to bring it here.\n"},
      // No advice to pull a key the account does not have.
      {&b,
       {"restore", "-k", "nothere", "-v", "1"},
       "Restore failed: 404 Not Found. " + std::string(server::message::kNoSuchVersion) + "\n"},
  };
  // Version 9 does not exist among the three. On b, vimrc is in the account but not tracked, so
  // the message advises a pull, while nothere is missing from the account too and gets the plain
  // 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult run = vorly(*c.home, c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
  // The refused restore on machine a must leave the file as it was.
  EXPECT_EQ(readFile(a.path() + "/vimrc"), "v3 longer\n");
}

}  // namespace
