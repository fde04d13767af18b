// End-to-end encryption with the real service and three machines of one
// account: enabled on one, unlocked with the password on another and with
// the recovery code on a third after a reset, the key wrapped anew when the
// password changes; the store never holds a marker put in a file's content
// or default path once encryption is on, and content changed in the store
// is never written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/content_stream.hpp"
#include "crypto/wrapped_key.hpp"
#include "server/service/upload_size.hpp"
#include "server/store/postgres/postgres_connection.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/small_disk.hpp"
#include "tests/server/test_store.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"
#include "tests/support/syscall_trace.hpp"

namespace server_testing {
namespace {

using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TerminalAnswer;
using testing_support::TerminalResult;
using testing_support::writeFile;

// What `encryption enable` prints, after the password prompt, up to its
// recovery code, when it re-uploaded one file and dropped `dropped` versions.
std::string enableOutputHead(int dropped) {
  return "Enter Password: \nEncryption is on: every upload of this account, from any machine, is encrypted.\n"
         "1 file re-uploaded encrypted; the service dropped " +
         std::to_string(dropped) + " unencrypted versions.\n\nRecovery code: ";
}

constexpr const char* kContentMarker = "CONTENT-MARKER-5b1e";
constexpr const char* kPathMarker = "PATH-MARKER-9c2d";
const std::string kWrongPassword =
    "This password does not unlock the account's encryption key, and nothing was written. If the password "
    "was reset, run 'vorly login' on a machine that holds the key (it wraps the key anew), or 'vorly "
    "encryption recover' with the recovery code.\n";

server::Settings withLimits(server::Settings settings, std::size_t maxUpload, std::uint64_t maxAccountBytes) {
  settings.maxUpload = maxUpload;
  settings.maxAccountBytes = maxAccountBytes;
  return settings;
}

class EncryptionTest : public ::testing::Test {
 protected:
  EncryptionTest() = default;
  // A service that takes files of up to `maxUpload` bytes, and as many
  // bytes, kept versions counted, in an account.
  EncryptionTest(std::size_t maxUpload, std::uint64_t maxAccountBytes = server::Settings{}.maxAccountBytes)
      : maxUpload_(maxUpload), maxAccountBytes_(maxAccountBytes) {}

  void SetUp() override {
    ASSERT_TRUE(service.ok());
    token = api.newAccount("al@example.org", "password one");
    for (const TempDir* home : {&a, &b, &c}) {
      writeFile(home->path() + "/.vorly.json", testing_support::registryText(token, {}));
    }
  }

  testing_support::RunOptions optionsFor(const TempDir& home, const std::string& input = "") {
    return {.home = home.path(),
            .input = input,
            .serviceUrl = "https://localhost:" + std::to_string(api.port()),
            .certificateFile = service.certificate()};
  }
  RunResult vorly(const TempDir& home, const std::vector<std::string>& args, const std::string& input = "") {
    return testing_support::runVorly(args, optionsFor(home, input));
  }
  TerminalResult typed(const TempDir& home, const std::vector<std::string>& args,
                       const std::vector<TerminalAnswer>& answers) {
    return testing_support::runVorlyOnTerminal(args, optionsFor(home), answers);
  }

  // Every byte the store keeps: the SQLite files of the data folder, or
  // every row of the PostgreSQL tables that hold paths and content.
  std::string storedBytes() {
    std::string all;
    if (!onPostgresStore()) {
      // Once idle, the service empties the write-ahead log into the file:
      // what was dropped is then overwritten there. Bounded: 10 s at most.
      for (int i = 0; i < 200 && fileSize(data.path() + "/vorly.db-wal") > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
        if (entry.is_regular_file()) all += readFile(entry.path().string());
      }
      return all;
    }
    auto connection = server::postgres::Connection::open(storeUrlFor(data.path()));
    EXPECT_TRUE(connection.ok());
    if (!connection.ok()) return all;
    for (const char* sql : {"SELECT default_path FROM files", "SELECT data FROM version_chunks",
                            "SELECT wrapped FROM wrapped_keys"}) {
      auto rows = connection.value()->query(sql, {}, "read");
      EXPECT_TRUE(rows.ok()) << sql;
      for (int i = 0; rows.ok() && i < rows.value().count(); ++i) all += rows.value().bytes(i, 0);
    }
    return all;
  }
  void expectNoMarkerStored() {
    std::string stored = storedBytes();
    EXPECT_EQ(stored.find(kContentMarker), std::string::npos);
    EXPECT_EQ(stored.find(kPathMarker), std::string::npos);
  }

  static std::string keyFile(const TempDir& home) { return home.path() + "/.local/state/vorly/data-key"; }
  static long long fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
  }
  static bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
  }

  // Adds the marked file on A, pushes a second version, and turns
  // encryption on there; gives the recovery code.
  std::string enableOnA() {
    std::string path = a.path() + "/" + kPathMarker;
    writeFile(path, std::string("first ") + kContentMarker + "\n");
    EXPECT_EQ(vorly(a, {"add", "-k", "cfg", "-f", path}).status, 0);
    writeFile(path, std::string("second ") + kContentMarker + "\n");
    EXPECT_EQ(vorly(a, {"push", "-k", "cfg"}).status, 0);
    // The check below can fail: before, the markers are there.
    std::string before = storedBytes();
    EXPECT_NE(before.find(kContentMarker), std::string::npos);
    EXPECT_NE(before.find(kPathMarker), std::string::npos);

    RunResult enabled = vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    EXPECT_EQ(enabled.err, "");
    const std::string kHead = enableOutputHead(2);
    EXPECT_EQ(enabled.out.substr(0, kHead.size()), kHead) << enabled.out;
    std::string code = enabled.out.substr(kHead.size(), 39);
    EXPECT_NE(enabled.out.find("nobody can read your files, the service's operator included."),
              std::string::npos);
    expectNoMarkerStored();
    return code;
  }

  // Sets the password through a reset, as reset-password and change-password -t do.
  void resetPassword(const std::string& password) {
    auto before = resetTokensIn(data.path());
    api.request("POST", "/accounts/password/tokens", {}, "al@example.org");
    std::string resetToken = newToken(before, resetTokensIn(data.path(), before.size() + 1));
    ASSERT_NE(resetToken, "");
    auto reset = api.request("PUT", "/accounts/password/tokens", {{"Content-Type", "application/json"}},
                             "{\"password\":\"" + password + "\",\"token\":\"" + resetToken + "\"}");
    ASSERT_EQ(reset.status, 200) << reset.body;
  }
  // Logs the machine in with --password-stdin.
  void loginOn(const TempDir& home, const std::string& password) {
    RunResult run = vorly(home, {"login", "--password-stdin"}, "al@example.org\n" + password + "\n");
    ASSERT_EQ(run.status, 0) << run.err;
  }

  std::size_t maxUpload_ = server::Settings{}.maxUpload;
  std::uint64_t maxAccountBytes_ = server::Settings{}.maxAccountBytes;
  TempDir data;
  InProcessService service{withLimits(testSettings(data.path()), maxUpload_, maxAccountBytes_)};
  Caller api = service.caller();
  std::string token;
  TempDir a, b, c;
};

TEST_F(EncryptionTest, AnotherMachineUnlocksWithThePasswordAndAThirdWithTheRecoveryCode) {
  std::string code = enableOnA();
  ASSERT_EQ(code.size(), 39u);

  // B: a wrong password says so and writes nothing; the right one unlocks.
  RunResult wrong = vorly(b, {"pull", "-k", "cfg"}, "password two\n\n");
  EXPECT_EQ(wrong.err, "Pull failed: " + kWrongPassword);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_FALSE(exists(b.path() + "/" + kPathMarker));
  EXPECT_FALSE(exists(keyFile(b)));
  RunResult pulled = vorly(b, {"pull", "-k", "cfg"}, "password one\n\n");
  EXPECT_EQ(pulled.out,
            std::string("Enter Password: cfg is a new key.\nEnter a path for this file on this machine "
                        "(~/") +
                kPathMarker + "): Pulled cfg.\n");
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(readFile(b.path() + "/" + kPathMarker), std::string("second ") + kContentMarker + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(keyFile(b).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(b.path() + "/.vorly.json").find(readFile(keyFile(b)).substr(17, 32)), std::string::npos);

  // B's upload is encrypted too, and A reads it without being asked anything.
  writeFile(b.path() + "/" + kPathMarker, std::string("third ") + kContentMarker + "\n");
  EXPECT_EQ(vorly(b, {"push", "-k", "cfg"}).status, 0);
  expectNoMarkerStored();
  RunResult status_ = vorly(a, {"status"});
  EXPECT_EQ(status_.out, std::string("cfg                 \tchanged in account\t~/") + kPathMarker + "\n");
  EXPECT_EQ(vorly(a, {"pull", "-k", "cfg"}).out, "Pulled cfg.\n");
  EXPECT_EQ(readFile(a.path() + "/" + kPathMarker), std::string("third ") + kContentMarker + "\n");
  RunResult listed = vorly(a, {"ls"});
  EXPECT_NE(listed.out.find(std::string("(default: ~/") + kPathMarker), std::string::npos) << listed.out;

  // C, after a reset: the new password cannot unlock the old wrap; a wrong
  // code changes nothing; the code unlocks and wraps the key anew.
  resetPassword("password two");
  loginOn(c, "password two");
  wrong = vorly(c, {"pull", "-k", "cfg"}, "password two\n\n");
  EXPECT_EQ(wrong.err, "Pull failed: " + kWrongPassword);
  std::string typo = code;
  typo[0] = typo[0] == 'A' ? 'B' : 'A';
  RunResult badCode = vorly(c, {"encryption", "recover", "--password-stdin"}, typo + "\npassword two\n");
  EXPECT_EQ(badCode.status, 1);
  EXPECT_NE(badCode.err.find("This is not a recovery code"), std::string::npos) << badCode.err;
  EXPECT_FALSE(exists(keyFile(c)));
  RunResult recovered = vorly(c, {"encryption", "recover", "--password-stdin"}, code + "\npassword two\n");
  EXPECT_EQ(recovered.out,
            "Enter Recovery Code: \nEnter Password: \n"
            "The encryption key is unlocked on this machine and wrapped under your password again.\n");
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(vorly(c, {"pull", "-k", "cfg"}, "\n").status, 0);
  EXPECT_EQ(readFile(c.path() + "/" + kPathMarker), std::string("third ") + kContentMarker + "\n");

  // A new machine now unlocks with the new password.
  TempDir d;
  writeFile(d.path() + "/.vorly.json", testing_support::registryText(token, {}));
  loginOn(d, "password two");
  EXPECT_EQ(vorly(d, {"pull", "-k", "cfg"}, "password two\n\n").status, 0);
  expectNoMarkerStored();
}

TEST_F(EncryptionTest, PasswordChangesAndResetsWrapTheKeyAnew) {
  enableOnA();
  // change-password on A wraps the key under the new password in the same step.
  TerminalResult changed = typed(
      a, {"change-password"},
      {{"Enter current password: ", "password one", true}, {"Enter new password: ", "password two", true}});
  EXPECT_EQ(changed.status, 0) << changed.transcript;
  loginOn(b, "password two");
  EXPECT_EQ(vorly(b, {"pull", "-k", "cfg"}, "password two\n\n").status, 0);

  // A reset made elsewhere: A, which holds the key, wraps it anew at its next login.
  resetPassword("password three");
  loginOn(a, "password three");
  loginOn(c, "password three");
  RunResult pulled = vorly(c, {"pull", "-k", "cfg"}, "password three\n\n");
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(readFile(c.path() + "/" + kPathMarker), std::string("second ") + kContentMarker + "\n");
}

TEST_F(EncryptionTest, ContentChangedInTheStoreIsNeverWritten) {
  SKIP_ON_POSTGRES_STORE("the content is changed in the SQLite file");
  enableOnA();
  std::string path = a.path() + "/" + kPathMarker;
  std::string local = readFile(path);
  writeFile(path, "an edit here\n");
  EXPECT_EQ(vorly(a, {"push", "-k", "cfg"}).status, 0);
  writeFile(path, local);
  // The last byte of the stored ciphertext changed (to 0, or to 1 where it is 0).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data.path() + "/vorly.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  int changed = sqlite3_exec(db,
                             "UPDATE contents SET data = substr(data, 1, length(data) - 1) || "
                             "(CASE WHEN substr(data, -1) = x'00' THEN x'01' ELSE x'00' END) "
                             "WHERE id = (SELECT content_id FROM files)",
                             nullptr, nullptr, nullptr);
  EXPECT_EQ(changed, SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  const std::string kChanged =
      "The account's copy of cfg was changed after it was encrypted, or is cut short; nothing was written.";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", "-k", "cfg"}, std::vector<std::string>{"diff", "-k", "cfg"}}) {
    SCOPED_TRACE(args[0]);
    RunResult run = vorly(a, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(kChanged), std::string::npos) << run.out << run.err;
    EXPECT_EQ(readFile(path), local);
  }
  // A machine that holds the key but has not seen this content learns its
  // digest from it, and stops there too.
  std::filesystem::create_directories(b.path() + "/.local/state/vorly");
  writeFile(keyFile(b), readFile(keyFile(a)));
  writeFile(b.path() + "/.vorly.json",
            testing_support::registryText(token, {{"cfg", std::string("~/") + kPathMarker}}));
  writeFile(b.path() + "/" + kPathMarker, "b's own\n");
  RunResult synced = vorly(b, {"sync"});
  EXPECT_EQ(synced.status, 1);
  EXPECT_NE(synced.err.find(kChanged), std::string::npos) << synced.out << synced.err;
  EXPECT_EQ(readFile(b.path() + "/" + kPathMarker), "b's own\n");

  // Turning encryption off stops at the file and says how to go on; done
  // so, it goes on.
  RunResult stopped = vorly(a, {"encryption", "disable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(
      stopped.err,
      "Disabling encryption failed: The account's copy of cfg was changed after it was encrypted, or is "
      "cut short, so it cannot be stored unencrypted; encryption stays on. Push a good copy of it from "
      "a machine that has one ('vorly push -k cfg'; 'vorly restore -k cfg -v N' first brings back an "
      "older version) or remove it ('vorly rm -k cfg'), then run 'vorly encryption disable' again.\n");
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 200);
  RunResult pushed = vorly(a, {"push", "-k", "cfg"});
  EXPECT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  RunResult disabled = vorly(a, {"encryption", "disable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(disabled.status, 0) << disabled.err;
}

TEST_F(EncryptionTest, AnUnlockedMachineKeepsUploadingPlainUntilTheServiceRefuses) {
  enableOnA();
  // B has not unlocked yet and tracks the file already: its plain push is
  // refused, it unlocks, and sends the file encrypted.
  writeFile(b.path() + "/.vorly.json",
            testing_support::registryText(token, {{"cfg", std::string("~/") + kPathMarker}}));
  writeFile(b.path() + "/" + kPathMarker, std::string("from b ") + kContentMarker + "\n");
  RunResult pushed = vorly(b, {"push", "-k", "cfg"}, "password one\n");
  EXPECT_EQ(pushed.out, "Enter Password: Pushed cfg.\n");
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  expectNoMarkerStored();
  // A plain upload of another client is refused with a sentence.
  auto plain = api.push(token, "cfg", "plain text");
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.body,
            "This account's files are encrypted: they must be uploaded encrypted, by a vorly that "
            "knows encryption. Nothing was stored.");
}

// history and status --json tell the size that was stored, the
// plaintext's, although the service holds more of each version; the
// service marks the versions it holds encrypted, and only those.
TEST_F(EncryptionTest, HistoryAndStatusTellTheSizeOfWhatWasStored) {
  auto countEncrypted = [&](const std::string& key) {
    std::string body = api.withToken(token, "GET", "/files/" + key + "/versions").body;
    std::size_t count = 0;
    for (std::size_t at = body.find("\"encrypted\":true"); at != std::string::npos;
         at = body.find("\"encrypted\":true", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(api.add(token, "plain", "~/plain", "before").status, 200);
  EXPECT_EQ(api.withToken(token, "GET", "/files/plain/versions").body.find("encrypted"), std::string::npos);
  ASSERT_EQ(api.remove(token, "plain").status, 200);
  enableOnA();
  // 27 bytes, stored as 93; then 70000 bytes, more than one piece.
  const std::string second = std::string("second ") + kContentMarker + "\n";
  ASSERT_EQ(second.size(), 27u);
  writeFile(a.path() + "/" + kPathMarker, std::string(70000, 'x'));
  ASSERT_EQ(vorly(a, {"push", "-k", "cfg"}).status, 0);
  EXPECT_EQ(countEncrypted("cfg"), 2u);

  RunResult history = vorly(a, {"history", "-k", "cfg"});
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("  27 bytes  "), std::string::npos) << history.out;
  EXPECT_EQ(history.out.find("93 bytes"), std::string::npos) << history.out;
  RunResult json = vorly(a, {"history", "-k", "cfg", "--json"});
  EXPECT_NE(json.out.find("\"size\":70000,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"size\":27,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"current\":true,\"local\":true"), std::string::npos) << json.out;
  RunResult status = vorly(a, {"status", "--json"});
  std::size_t account = status.out.find("\"account\":{");
  ASSERT_NE(account, std::string::npos) << status.out;
  std::string accountSide = status.out.substr(account, status.out.find('}', account) - account);
  EXPECT_NE(accountSide.find("\"size\":70000,"), std::string::npos) << status.out;
}

TEST_F(EncryptionTest, TheWrappedKeyIsReplacedOnlyUnderItsRevision) {
  auto put = [&](const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> all = headers;
    all.emplace_back("Content-Type", "text/plain");
    return api.withToken(token, "PUT", "/accounts/encryption/key", all, body);
  };
  const std::string kKey = "vorly-wrapped-key 1\nsome opaque text\n";
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 404);
  EXPECT_EQ(put(kKey, {}).status, 428);
  EXPECT_EQ(put("not a wrapped key", {{"If-None-Match", "*"}}).status, 400);
  auto first = put(kKey, {{"If-None-Match", "*"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(put(kKey, {{"If-None-Match", "*"}}).status, 412);
  EXPECT_EQ(put(kKey + "x\n", {{"If-Match", "\"2\""}}).status, 412);
  EXPECT_EQ(put(kKey + "y\n", {{"If-Match", "\"1\""}}).status, 200);
  EXPECT_EQ(put(kKey + "z\n", {{"If-Match", "\"1\""}}).status, 412);
  auto got = api.withToken(token, "GET", "/accounts/encryption/key");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kKey + "y\n");
  // Another account sees none of it.
  std::string other = api.newAccount("bo@example.org");
  EXPECT_EQ(api.withToken(other, "GET", "/accounts/encryption/key").status, 404);
  EXPECT_EQ(api.withToken(other, "DELETE", "/accounts/encryption/plaintext").status, 404);
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// A tracked folder on an encrypted account: its files and its definition
// travel encrypted, arrive whole on another machine, and an edit goes back.
// (A folder's files are named by keys, which the service reads: the marker
// stands in their content alone.)
TEST_F(EncryptionTest, ATrackedFolderTravelsEncrypted) {
  std::filesystem::create_directories(a.path() + "/dots/sub");
  writeFile(a.path() + "/dots/sub/conf", std::string("folder ") + kContentMarker + "\n");
  writeFile(a.path() + "/dots/.vorlyignore", "*.log\n");
  ASSERT_EQ(vorly(a, {"track", "-k", "dots", "-d", "dots"}).status, 0);
  RunResult enabled = vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  expectNoMarkerStored();

  RunResult tracked = vorly(b, {"track", "-k", "dots"}, "password one\n");
  ASSERT_EQ(tracked.status, 0) << tracked.out << tracked.err;
  EXPECT_EQ(readFile(b.path() + "/dots/sub/conf"), std::string("folder ") + kContentMarker + "\n");
  writeFile(b.path() + "/dots/sub/conf", std::string("edited ") + kContentMarker + "\n");
  writeFile(b.path() + "/dots/new", std::string("new ") + kContentMarker + "\n");
  RunResult pushed = vorly(b, {"sync"});
  EXPECT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  expectNoMarkerStored();

  // The patterns changed on b reach a as their plaintext.
  writeFile(b.path() + "/dots/.vorlyignore", "*.log\n*.tmp\n");
  ASSERT_EQ(vorly(b, {"sync"}).status, 0);
  RunResult pulled = vorly(a, {"sync"});
  EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_EQ(readFile(a.path() + "/dots/.vorlyignore"), "*.log\n*.tmp\n");
  EXPECT_EQ(readFile(a.path() + "/dots/sub/conf"), std::string("edited ") + kContentMarker + "\n");
  EXPECT_EQ(readFile(a.path() + "/dots/new"), std::string("new ") + kContentMarker + "\n");
  // Both sides agree now, and know it without fetching anything again.
  RunResult status = vorly(a, {"status"});
  EXPECT_EQ(status.out, "dots/               \tfolder, 3 up to date\t~/dots\n") << status.err;
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// Disable on A: every file plaintext again (default path included), the
// encrypted versions gone with the key; B, which holds the key, reads the
// plaintext, and its next push is refused as encrypted, drops its key and
// goes plain. The store holds the markers in the clear again.
TEST_F(EncryptionTest, DisableOnOneMachineMakesEveryMachineSendPlaintext) {
  enableOnA();
  ASSERT_EQ(vorly(b, {"pull", "-k", "cfg"}, "password one\n\n").status, 0);
  ASSERT_TRUE(exists(keyFile(b)));
  const std::string kDisable = "Disabling encryption failed: ";

  // A wrong password changes nothing.
  RunResult wrong = vorly(a, {"encryption", "disable", "--password-stdin"}, "password two\n");
  EXPECT_EQ(wrong.err, kDisable + kWrongPassword);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 200);
  expectNoMarkerStored();

  RunResult disabled = vorly(a, {"encryption", "disable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(disabled.out,
            "Enter Password: \nEncryption is off: the service stores this account's files as they are, and "
            "every machine\nsends them unencrypted from now on.\n1 file re-uploaded unencrypted; the service "
            "dropped 1 encrypted version, which no one could read without the key.\n");
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_FALSE(exists(keyFile(a)));
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 404);
  std::string stored = storedBytes();
  EXPECT_NE(stored.find(std::string("second ") + kContentMarker), std::string::npos);
  EXPECT_NE(stored.find(kPathMarker), std::string::npos);
  RunResult listed = vorly(a, {"ls"});
  EXPECT_NE(listed.out.find(std::string("(default: ~/") + kPathMarker), std::string::npos) << listed.out;

  // B still holds the key: its encrypted push is refused, it drops the key
  // and sends the file as it is; A pulls it without a password.
  writeFile(b.path() + "/" + kPathMarker, "after-off PUSHED-PLAIN-3f7a\n");
  RunResult pushed = vorly(b, {"push", "-k", "cfg"});
  EXPECT_EQ(pushed.out, "Pushed cfg.\n");
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_FALSE(exists(keyFile(b)));
  EXPECT_NE(storedBytes().find("after-off PUSHED-PLAIN-3f7a"), std::string::npos);
  EXPECT_EQ(vorly(a, {"pull", "-k", "cfg"}).out, "Pulled cfg.\n");
  EXPECT_EQ(readFile(a.path() + "/" + kPathMarker), "after-off PUSHED-PLAIN-3f7a\n");
  // Every version kept is readable: none is left encrypted.
  RunResult history = vorly(a, {"history", "-k", "cfg"});
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_EQ(vorly(a, {"restore", "-k", "cfg", "-v", "4"}).status, 0);
  EXPECT_EQ(readFile(a.path() + "/" + kPathMarker), std::string("second ") + kContentMarker + "\n");

  // Again, on the plain account: it says so and sends nothing but the look.
  RunResult again = vorly(a, {"encryption", "disable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(again.err, kDisable +
                           "Encryption is off for this account already: the service stores its files "
                           "as they are.\n");
  EXPECT_EQ(again.status, 1);
}

// A machine that still holds the key when encryption was turned off
// elsewhere tracks a new folder: the service refuses its encrypted
// definition, it checks that the key is gone, drops its copy and sends the
// folder as it is, in the same run.
TEST_F(EncryptionTest, TrackingANewFolderAfterTurningOffElsewhereSendsItPlain) {
  enableOnA();
  ASSERT_EQ(vorly(b, {"pull", "-k", "cfg"}, "password one\n\n").status, 0);
  ASSERT_TRUE(exists(keyFile(b)));
  ASSERT_EQ(vorly(a, {"encryption", "disable", "--password-stdin"}, "password one\n").status, 0);

  std::filesystem::create_directories(b.path() + "/dots");
  writeFile(b.path() + "/dots/conf", "FOLDER-PLAIN-71c4\n");
  RunResult tracked = vorly(b, {"track", "-k", "dots", "-d", "dots"});
  EXPECT_EQ(tracked.status, 0) << tracked.out << tracked.err;
  EXPECT_EQ(tracked.err, "");
  EXPECT_FALSE(exists(keyFile(b)));
  EXPECT_NE(storedBytes().find("FOLDER-PLAIN-71c4"), std::string::npos);
  RunResult listed = vorly(a, {"ls"});
  EXPECT_NE(listed.out.find("(default: ~/dots)"), std::string::npos) << listed.out;
  ASSERT_EQ(vorly(a, {"track", "-k", "dots"}).status, 0);
  EXPECT_EQ(readFile(a.path() + "/dots/conf"), "FOLDER-PLAIN-71c4\n");
}

// A machine that has met no encrypted content (encryption was turned on
// elsewhere while the account was empty) makes a folder: the service
// refuses its plain definition, it asks the password once, unlocks, and
// sends the definition and the files encrypted; a sync later sends its
// edits encrypted without asking again. Nothing plaintext is stored.
TEST_F(EncryptionTest, AFolderOnAMachineNotYetUnlockedGoesEncryptedAfterOnePassword) {
  ASSERT_EQ(vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n").status, 0);
  std::filesystem::create_directories(b.path() + "/dots");
  writeFile(b.path() + "/dots/one", std::string("one ") + kContentMarker + "\n");
  writeFile(b.path() + "/dots/two", std::string("two ") + kContentMarker + "\n");
  RunResult tracked = vorly(b, {"track", "-k", "dots", "-d", "dots"}, "password one\n");
  EXPECT_EQ(tracked.status, 0) << tracked.out << tracked.err;
  EXPECT_EQ(tracked.err, "");
  std::size_t asked = tracked.out.find("Enter Password: ");
  EXPECT_NE(asked, std::string::npos) << tracked.out;
  EXPECT_EQ(tracked.out.find("Enter Password: ", asked + 1), std::string::npos) << tracked.out;
  EXPECT_TRUE(exists(keyFile(b)));
  expectNoMarkerStored();

  writeFile(b.path() + "/dots/one", std::string("edited ") + kContentMarker + "\n");
  writeFile(b.path() + "/dots/three", std::string("three ") + kContentMarker + "\n");
  RunResult synced = vorly(b, {"sync"});
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  expectNoMarkerStored();
  ASSERT_EQ(vorly(c, {"track", "-k", "dots"}, "password one\n").status, 0);
  EXPECT_EQ(readFile(c.path() + "/dots/one"), std::string("edited ") + kContentMarker + "\n");
  EXPECT_EQ(readFile(c.path() + "/dots/three"), std::string("three ") + kContentMarker + "\n");
}

// disable keeps each file in a scratch file while it uploads it again: with
// no room there it fails, naming the folder, and changes nothing; with room
// it goes through.
TEST_F(EncryptionTest, DisableWithoutRoomForItsScratchFilesChangesNothing) {
  SmallDisk disk(1 << 20);
  if (!disk.available()) GTEST_SKIP() << "a small disk needs root";
  enableOnA();
  disk.fill();
  testing_support::RunOptions options = optionsFor(a, "password one\n");
  options.environment = {"TMPDIR=" + disk.path()};
  RunResult full = testing_support::runVorly({"encryption", "disable", "--password-stdin"}, options);
  EXPECT_EQ(full.status, 1);
  const std::string kNoRoom = "Disabling encryption failed: cfg: write " + disk.path() + ": ";
  EXPECT_EQ(full.err.rfind(kNoRoom, 0), 0u) << full.err;
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 200);
  EXPECT_TRUE(exists(keyFile(a)));
  expectNoMarkerStored();

  RunResult disabled = vorly(a, {"encryption", "disable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 404);
  EXPECT_NE(storedBytes().find(std::string("second ") + kContentMarker), std::string::npos);
}

// The service removes the key only under its revision, and only once no
// current content or default path is encrypted; an encrypted upload to an
// account without a key is refused with a header the client understands.
TEST_F(EncryptionTest, TheWrappedKeyIsRemovedOnlyWhenEveryFileIsPlain) {
  auto remove = [&](const std::vector<std::pair<std::string, std::string>>& headers) {
    return api.withToken(token, "DELETE", "/accounts/encryption/key", headers, "");
  };
  EXPECT_EQ(remove({{"If-Match", "\"1\""}}).status, 404);
  auto refused = api.push(token, "cfg", "VORLYENC looks encrypted");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            "This account's encryption was turned off: its files must be uploaded unencrypted. "
            "Nothing was stored.");
  enableOnA();
  EXPECT_EQ(remove({}).status, 428);
  EXPECT_EQ(remove({{"If-Match", "\"2\""}}).status, 412);
  auto still = remove({{"If-Match", "\"1\""}});
  EXPECT_EQ(still.status, 409);
  EXPECT_EQ(still.body,
            "Some of this account's files are still encrypted: upload them unencrypted first. The key was "
            "kept.");
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 200);
  // Plaintext on purpose is taken while the key is there, and then the key goes.
  auto plain = api.withToken(
      token, "PUT", "/files/cfg",
      {{"Content-Type", "text/plain"}, {"Vorly-Encryption", "off"}, {"Default-Path", "~/x"}}, "plain again");
  EXPECT_EQ(plain.status, 200) << plain.body;
  auto removed = remove({{"If-Match", "\"1\""}});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"dropped\":1}");
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 404);
}

// A service whose account quota holds the files below and the first one's
// encrypted version, but not b2's too: the old versions stay until enable
// has sent every file.
class SmallQuotaEncryptionTest : public EncryptionTest {
 protected:
  SmallQuotaEncryptionTest() : EncryptionTest(server::Settings{}.maxUpload, 10000) {}
};

// An enable cut short by a file the service refuses once encrypted: run
// again, it encrypts the rest, drops the old versions and gives a recovery
// code that works; run on a finished account, it changes nothing.
TEST_F(SmallQuotaEncryptionTest, EnableCutShortFinishesWhenRunAgain) {
  // Sent in the order of their keys: "a1" encrypted, "b2" refused, "c3" left.
  for (const char* key : {"a1", "b2", "c3"}) {
    std::string content =
        key == std::string("b2") ? std::string(4000, 'x') : key + std::string(kContentMarker);
    writeFile(a.path() + "/" + key, content);
    ASSERT_EQ(vorly(a, {"add", "-k", key, "-f", a.path() + "/" + key}).status, 0);
    writeFile(a.path() + "/" + key, content + "\n");
    ASSERT_EQ(vorly(a, {"push", "-k", key}).status, 0);
  }
  RunResult cut = vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(cut.status, 1);
  const std::string kFinish =
      "\nEncryption is on, but some files or old versions are still unencrypted on the service and no "
      "recovery code was shown: run 'vorly encryption enable' again to finish.\n";
  ASSERT_GE(cut.err.size(), kFinish.size()) << cut.err;
  EXPECT_EQ(cut.err.substr(0, 22), "Encryption failed: b2:") << cut.err;
  EXPECT_EQ(cut.err.substr(cut.err.size() - kFinish.size()), kFinish) << cut.err;
  EXPECT_EQ(cut.out.find("Recovery code"), std::string::npos);
  EXPECT_NE(storedBytes().find(kContentMarker), std::string::npos);

  // A wrong password changes nothing.
  RunResult wrong = vorly(a, {"encryption", "enable", "--password-stdin"}, "password two\n");
  EXPECT_EQ(wrong.err, "Encryption failed: " + kWrongPassword);
  EXPECT_EQ(wrong.status, 1);
  std::string wrapped = api.withToken(token, "GET", "/accounts/encryption/key").body;

  // Cause removed; run again: c3 sent, every old version dropped, a new code.
  ASSERT_EQ(vorly(a, {"rm", "-k", "b2"}).status, 0);
  RunResult resumed = vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  const std::string kHead = enableOutputHead(4);
  ASSERT_EQ(resumed.out.substr(0, kHead.size()), kHead) << resumed.out;
  std::string code = resumed.out.substr(kHead.size(), 39);
  EXPECT_NE(resumed.out.find("\n\nIt replaces any recovery code shown before, which no longer works.\nWrite"),
            std::string::npos)
      << resumed.out;
  EXPECT_NE(api.withToken(token, "GET", "/accounts/encryption/key").body, wrapped);
  expectNoMarkerStored();

  // The code unlocks a third machine after a reset.
  resetPassword("password two");
  loginOn(c, "password two");
  RunResult recovered = vorly(c, {"encryption", "recover", "--password-stdin"}, code + "\npassword two\n");
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(vorly(c, {"pull", "-k", "c3"}, "\n").status, 0);
  EXPECT_EQ(readFile(c.path() + "/c3"), std::string("c3") + kContentMarker + "\n");

  // Nothing left: the same refusal as ever, and the key as it was.
  wrapped = api.withToken(token, "GET", "/accounts/encryption/key").body;
  RunResult again = vorly(c, {"encryption", "enable", "--password-stdin"}, "password two\n");
  EXPECT_EQ(again.err,
            "Encryption failed: Encryption is on already for this account; 'vorly encryption "
            "status' says whether this machine holds the key.\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").body, wrapped);
}

// A 64 MiB file under the default limit: its encryption is a little larger.
class HugeFileEncryptionTest : public EncryptionTest {
 protected:
  // A run whose peak memory stays well below the file's size: the memory
  // that unlocking or wrapping the key takes (Argon2id's, given back before
  // any file moves) and the bound of a streaming pull beside it.
  RunResult measured(const TempDir& home, const std::vector<std::string>& args, const std::string& input) {
    const long kBound = static_cast<long>(crypto::KdfCost{}.memLimit) + (20l << 20);
    return testing_support::runVorlyWithin(kBound, args, optionsFor(home, input));
  }
};

// A service with a small limit: the limit names the largest file, which an
// encrypted account stores as a plain one does, though its encryption is a
// little larger.
class SmallLimitEncryptionTest : public EncryptionTest {
 protected:
  static constexpr std::size_t kLimit = 256 * 1024;
  SmallLimitEncryptionTest() : EncryptionTest(kLimit) {}
  const std::string kTooLarge = "The file is too large: this service accepts at most 256 KiB.";
};

TEST_F(SmallLimitEncryptionTest, AFileOfTheLargestSizeIsStoredEncrypted) {
  std::string content(kLimit, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  writeFile(a.path() + "/largest", content);
  ASSERT_EQ(vorly(a, {"add", "-k", "largest", "-f", a.path() + "/largest"}).status, 0);
  RunResult enabled = vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_NE(enabled.out.find("1 file re-uploaded encrypted"), std::string::npos) << enabled.out;
  content[0] = 'x';
  writeFile(a.path() + "/largest", content);
  RunResult pushed = vorly(a, {"push", "-k", "largest"});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  RunResult pulled = vorly(b, {"sync", "-a"}, "password one\n");
  EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_TRUE(readFile(b.path() + "/largest") == content);

  // One byte more is too large, as it is on a plain account.
  writeFile(a.path() + "/largest", content + "y");
  RunResult over = vorly(a, {"push", "-k", "largest"});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("413 Content Too Large. " + kTooLarge), std::string::npos) << over.err;
}

// Uploads are judged by the file they carry: a plain one over the limit is
// refused whatever its length, an encrypted one whose file is over it too,
// each with the answer the head's check gives.
TEST_F(SmallLimitEncryptionTest, AnUploadOfAFileOverTheLimitIsRefused) {
  crypto::DataKey key = crypto::DataKey::generate();
  std::string plainOver(kLimit + 1, 'p');
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"plain, one byte over", plainOver},
      {"plain, as long as the largest file encrypted", std::string(server::encryptedUploadSize(kLimit), 'p')},
      {"encrypted, of a file one byte over", crypto::encryptContent(key, "cfg", plainOver)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer added =
        api.withToken(token, "POST", "/files", {{"Key", "cfg"}, {"Default-Path", "~/cfg"}}, c.body);
    EXPECT_EQ(added.status, 413);
    EXPECT_EQ(added.body, kTooLarge);
    Answer replaced = api.withToken(token, "PUT", "/files/cfg", {}, c.body);
    EXPECT_EQ(replaced.status, 413);
    EXPECT_EQ(replaced.body, kTooLarge);
  }
  EXPECT_EQ(api.withToken(token, "GET", "/files").body, "[]");

  // Beyond what the largest file takes encrypted, the head alone is refused
  // and the body never asked for; within it, the body is read, then judged.
  auto expecting = [&](std::uint64_t length, const std::string& body) {
    return sendRaw(api.port(), service.certificate(),
                   "PUT /files/cfg HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                       "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
                       "\r\nConnection: close\r\n\r\n" + body);
  };
  std::string atHead = expecting(server::encryptedUploadSize(kLimit) + 1, "");
  EXPECT_EQ(atHead.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << atHead;
  EXPECT_NE(atHead.find(kTooLarge), std::string::npos) << atHead;
  std::string afterBody = expecting(plainOver.size(), plainOver);
  EXPECT_EQ(afterBody.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Content Too Large\r\n", 0), 0u)
      << afterBody.substr(0, 200);
  EXPECT_NE(afterBody.find(kTooLarge), std::string::npos);
}

// enable and disable stream each file through a scratch file: their memory
// stays bounded with a file of 64 MiB, and what they upload reads back.
TEST_F(HugeFileEncryptionTest, EnableAndDisableStreamEachFileInBoundedMemory) {
  // Smaller under the sanitizers, whose memory is not measured: the same paths, sooner.
  const std::size_t kSize = std::size_t{testing_support::kMeasuresPeakMemory ? 64 : 6} << 20;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  writeFile(a.path() + "/huge", content);
  writeFile(a.path() + "/empty", "");
  ASSERT_EQ(vorly(a, {"add", "-k", "huge", "-f", a.path() + "/huge"}).status, 0);
  ASSERT_EQ(vorly(a, {"add", "-k", "empty", "-f", a.path() + "/empty"}).status, 0);

  RunResult enabled = measured(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_NE(enabled.out.find("2 files re-uploaded encrypted"), std::string::npos) << enabled.out;
  EXPECT_EQ(storedBytes().find(content.substr(kSize / 2, 64)), std::string::npos);
  RunResult pulled = vorly(b, {"sync", "-a"}, "password one\n");
  EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  EXPECT_TRUE(readFile(b.path() + "/huge") == content);
  EXPECT_EQ(readFile(b.path() + "/empty"), "");

  RunResult disabled = measured(a, {"encryption", "disable", "--password-stdin"}, "password one\n");
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_NE(disabled.out.find("2 files re-uploaded unencrypted"), std::string::npos) << disabled.out;
  EXPECT_EQ(api.withToken(token, "GET", "/accounts/encryption/key").status, 404);
  // A machine that never held the key reads both, asked for nothing.
  RunResult plain = vorly(c, {"sync", "-a"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_TRUE(readFile(c.path() + "/huge") == content);
  EXPECT_EQ(readFile(c.path() + "/empty"), "");
}

// The half-written replacement of `file`, when one has content yet.
std::optional<std::string> partialReplacementOf(const std::string& folder, const std::string& file) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    std::error_code error;
    if (name.rfind("." + file + ".tmp-", 0) == 0 && std::filesystem::file_size(entry.path(), error) > 0) {
      return entry.path().string();
    }
  }
  return std::nullopt;
}

// The service killed with SIGKILL while an encrypted pull is under way (the
// client held still meanwhile, so that the kill falls mid-transfer): the
// pull fails, ends with its decrypting thread, and leaves the local file as
// it was with nothing beside it.
TEST(EncryptedPullKillTest, AServiceKilledMidTransferLeavesTheLocalFileAsItWas) {
  TempDir root, a, b;
  const std::string data = root.path() + "/data";
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  auto optionsFor = [&](const TempDir& home, const std::string& input) {
    return testing_support::RunOptions{.home = home.path(),
                                       .input = input,
                                       .serviceUrl = "https://127.0.0.1:" + std::to_string(port),
                                       .certificateFile = data + "/tls/cert.pem"};
  };
  auto vorly = [&](const TempDir& home, const std::vector<std::string>& args, const std::string& input = "") {
    return testing_support::runVorly(args, optionsFor(home, input));
  };
  // Far larger than what the sockets hold: most of it is still unsent when the client stops.
  std::string content(32 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  writeFile(a.path() + "/big", content);
  ASSERT_EQ(vorly(a, {"register", "--password-stdin"}, "al@example.org\npassword one\n").status, 0);
  ASSERT_EQ(vorly(a, {"add", "-k", "big", "-f", a.path() + "/big"}).status, 0);
  ASSERT_EQ(vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n").status, 0);
  // B: the same session and key, its own edit of the file.
  std::filesystem::copy(
      a.path(), b.path(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  const std::string kLocal = "b's own\n";

  const std::string pidFile = root.path() + "/pid";
  testing_support::RunOptions options = optionsFor(b, "");
  options.launcher = {"/bin/sh", "-c", "echo $$ >" + pidFile + "; exec \"$0\" \"$@\""};
  RunResult pulled;
  bool killedMidTransfer = false;
  // Bounded: a pull that outruns the stop is tried again, three times at most.
  for (int attempt = 0; attempt < 3 && !killedMidTransfer; ++attempt) {
    writeFile(b.path() + "/big", kLocal);
    std::filesystem::remove(pidFile);
    std::thread pulling([&] { pulled = testing_support::runVorly({"pull", "-k", "big"}, options); });
    pid_t pid = 0;
    for (int i = 0; i < 20000 && !partialReplacementOf(b.path(), "big"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream(pidFile) >> pid;
    if (pid > 0 && partialReplacementOf(b.path(), "big")) {
      ::kill(pid, SIGSTOP);
      // Still under way once held: the replacement is not in place yet.
      if (partialReplacementOf(b.path(), "big")) {
        server.signal(SIGKILL);
        EXPECT_EQ(server.wait(), 128 + SIGKILL);
        killedMidTransfer = true;
      }
      ::kill(pid, SIGCONT);
    }
    pulling.join();
  }
  ASSERT_TRUE(killedMidTransfer);
  EXPECT_EQ(pulled.status, 1) << pulled.out << pulled.err;
  EXPECT_EQ(pulled.err.rfind("Pull failed: Get \"https://127.0.0.1:", 0), 0u) << pulled.err;
  EXPECT_EQ(readFile(b.path() + "/big"), kLocal);
  EXPECT_EQ(partialReplacementOf(b.path(), "big"), std::nullopt);
  for (const auto& entry : std::filesystem::directory_iterator(b.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// A sync that decrypts many keys learns what each ciphertext's digest
// stands for, and writes the file that keeps those once, not once per key.
TEST_F(EncryptionTest, ASyncWritesTheDigestsItLearnsOnce) {
  RunResult enabled = vorly(a, {"encryption", "enable", "--password-stdin"}, "password one\n");
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  testing_support::Entries entries;
  for (const std::string key : {"k1", "k2", "k3"}) {
    writeFile(a.path() + "/" + key, "content of " + key + "\n");
    ASSERT_EQ(vorly(a, {"add", "-k", key, "-f", key}).status, 0);
    entries.push_back({key, "~/" + key});
  }
  writeFile(b.path() + "/.vorly.json", testing_support::registryText(token, entries));
  TempDir trace;
  testing_support::RunOptions options = optionsFor(b, "password one\n");
  options.launcher = testing_support::straceLauncher(trace.path() + "/log");
  ASSERT_FALSE(options.launcher.empty()) << "strace is missing: scripts/install-deps installs it";
  // LeakSanitizer cannot stop the world under a tracer.
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  RunResult synced = testing_support::runVorly({"sync"}, options);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  std::string digests = b.path() + "/.local/state/vorly/digests";
  int writes = 0;
  for (const testing_support::Syscall& call :
       testing_support::readSyscallLog(trace.path() + "/log", b.path())) {
    bool renamed = call.name.starts_with("rename") && call.result == 0;
    if (renamed && call.strings.size() == 2 && call.strings[1] == digests) ++writes;
  }
  EXPECT_EQ(writes, 1);
  for (const std::string key : {"k1", "k2", "k3"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(readFile(b.path() + "/" + key), "content of " + key + "\n");
  }
  // What they stand for is known: status compares the plaintexts without fetching.
  RunResult status = vorly(b, {"status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  int upToDate = 0;
  for (std::size_t at = 0; (at = status.out.find("up to date", at)) != std::string::npos; ++at) ++upToDate;
  EXPECT_EQ(upToDate, 3) << status.out;
}

}  // namespace
}  // namespace server_testing
