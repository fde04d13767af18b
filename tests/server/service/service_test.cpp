// The service's requests over HTTPS, run in-process on a free loopback port.
#include <atomic>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/reply.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/support/strings.hpp"

namespace {

using namespace server_testing;
using testing_support::numbered;
namespace message = server::message;

// Every test runs its own service on a folder of its own. The order of the members matters: the
// service needs the folder's path and the caller needs the service, and they are destroyed in
// reverse.
class ServiceTest : public ::testing::Test {
 protected:
  TempDir data;
  InProcessService service{testSettings(data.path())};
  Caller api = service.caller();
};

// The keys of the account's list, in order; fails the test on bad JSON.
std::vector<std::pair<std::string, std::string>> listed(const Caller& api, const std::string& token) {
  Answer answer = api.list(token);
  EXPECT_EQ(answer.status, 200);
  // With exceptions turned off, unreadable JSON gives a discarded value, which is no array and so
  // fails the next check instead of throwing.
  auto json = nlohmann::json::parse(answer.body, nullptr, false);
  EXPECT_TRUE(json.is_array()) << answer.body;
  std::vector<std::pair<std::string, std::string>> entries;
  // EXPECT does not stop the function, so this keeps the loop away from something that is no
  // array.
  if (!json.is_array()) return entries;
  for (const auto& entry : json) {
    // Beside "key" and "defaultPath" only what the service knows of the content and the file's identity.
    for (const auto& [name, value] : entry.items()) {
      // A closed list: a member added to the service's answer fails here until it is named.
      const std::set<std::string> known = {"key", "defaultPath", "sha256", "size", "modified", "mode",
                                           "generation"};
      EXPECT_TRUE(known.count(name)) << name;
    }
    entries.emplace_back(entry.value("key", ""), entry.value("defaultPath", ""));
  }
  return entries;
}

// --- accounts and sessions

TEST_F(ServiceTest, RegisterAnswersANewTokenAsTheWholeBody) {
  // The token is 43 characters of the URL-safe Base64 alphabet, as many as 32 bytes take without
  // padding: 30 bytes give 40 characters and the last two give 3. Because it is the whole body, it
  // can be sent back as it came, which the last check does.
  Answer first = api.registerAccount("al@example.org", "password1");
  Answer second = api.registerAccount("bo@example.org", "password1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.size(), 43u);
  EXPECT_EQ(first.body.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(first.body, second.body);
  EXPECT_EQ(api.list(first.body).status, 200);
}

TEST_F(ServiceTest, RegisterRefusesBadRequests) {
  // The first case needs this account: it registers the same address in other letter case and must
  // get the conflict.
  api.newAccount("al@example.org");
  struct Case {
    std::string body;
    int status;
    std::string sentence;
  };
  // "short77" has seven characters, one too few. A password given as a number is refused as a
  // malformed body, although it has eight digits, because the type is checked before the length.
  const Case cases[] = {
      {credentials("AL@Example.ORG", "password1"), 409, message::kAccountExists},
      {credentials("new@example.org", "short77"), 400, message::kShortPassword},
      {credentials("new@example.org", ""), 400, message::kShortPassword},
      {credentials("", "password1"), 400, message::kInvalidEmail},
      {credentials("no-at-sign", "password1"), 400, message::kInvalidEmail},
      {credentials("@example.org", "password1"), 400, message::kInvalidEmail},
      {credentials("al@", "password1"), 400, message::kInvalidEmail},
      {credentials("a l@example.org", "password1"), 400, message::kInvalidEmail},
      {"{\"email\":\"new@example.org\"}", 400, message::kAccountsBody},
      {"{\"email\":\"new@example.org\",\"password\":12345678}", 400, message::kAccountsBody},
      {"not json", 400, message::kAccountsBody},
      {"", 400, message::kAccountsBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectAnswer(api.request("POST", "/accounts", {{"Content-Type", "application/json"}}, c.body),
                 c.status, c.sentence);
  }
}

// As deep as a body within the size limit can nest, in a member the service
// ignores: read, or refused when malformed, never a crash.
TEST_F(ServiceTest, DeeplyNestedIgnoredMembersAreReadOrRefusedCleanly) {
  // Ends the object that each case opens, so the ignored member comes first and has to be passed
  // over before the credentials are reached.
  auto withCredentials = [](const std::string& email) {
    return ",\"email\":\"" + email + "\",\"password\":\"password1\"}";
  };
  // 30,000 opening and 30,000 closing brackets are 60,000 bytes, below the 65,536 of the size
  // limit.
  const std::string arrays = std::string(30'000, '[') + std::string(30'000, ']');
  std::string objects;
  // Each level takes five bytes to open and one to close: 10,000 levels and the "1" inside make
  // 60,001 bytes.
  for (int i = 0; i < 10'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10'000, '}');
  struct Case {
    std::string body;
    int status;
  };
  // The third body never closes its arrays. The fourth is well-formed, but its email is a number,
  // so it is refused for its members and not for its depth.
  const Case cases[] = {
      {"{\"x\":" + arrays + withCredentials("arrays@example.org"), 200},
      {"{\"x\":" + objects + withCredentials("objects@example.org"), 200},
      {"{\"x\":" + std::string(30'000, '[') + withCredentials("open@example.org"), 400},
      {"{\"x\":" + arrays + ",\"email\":1}", 400},
  };
  for (const Case& c : cases) {
    // Only the first 12 characters go into the trace, since the bodies are some 60,000 bytes long.
    SCOPED_TRACE(c.body.substr(0, 12) + " " + std::to_string(c.status));
    // A body over the limit would be refused for its size, and the case would say nothing about
    // nesting.
    ASSERT_LE(c.body.size(), 64u * 1024);
    Answer answer = api.request("POST", "/accounts", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
}

TEST_F(ServiceTest, PasswordLengthCountsCharactersNotBytes) {
  // Eight characters in sixteen bytes are enough; seven in fourteen are not.
  EXPECT_EQ(api.registerAccount("a@example.org", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").status, 200);
  // Counted in bytes, this password of 14 would pass a minimum of eight.
  EXPECT_EQ(api.registerAccount("b@example.org", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").status, 400);
}

TEST_F(ServiceTest, LoginIgnoresLetterCaseOfTheEmailAndIssuesANewTokenEachTime) {
  std::string registered = api.newAccount("Al@Example.org", "password1");
  Answer first = api.login("al@example.ORG", "password1");
  Answer second = api.login("AL@EXAMPLE.ORG", "password1");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // A set drops duplicates, so three entries prove that registering and both logins gave different
  // tokens.
  std::set<std::string> tokens = {registered, first.body, second.body};
  EXPECT_EQ(tokens.size(), 3u);
  // A login leaves the sessions from before it open.
  for (const std::string& token : tokens) EXPECT_EQ(api.list(token).status, 200);
}

TEST_F(ServiceTest, LoginRefusesAWrongEmailOrPasswordAlike) {
  api.newAccount("al@example.org", "password1");
  // Both refusals have the same status and sentence, so the answer does not tell whether the
  // address has an account.
  expectAnswer(api.login("al@example.org", "password2"), 401, message::kWrongLogin);
  expectAnswer(api.login("nobody@example.org", "password1"), 401, message::kWrongLogin);
  expectAnswer(api.request("POST", "/tokens", {}, "{}"), 400, message::kAccountsBody);
}

TEST_F(ServiceTest, FailedLoginsAreThrottledPerAccountAndAddress) {
  api.newAccount("al@example.org", "password1");
  api.newAccount("bo@example.org", "password1");
  int refused = 0;
  // Ten wrong passwords are each answered as a wrong login. The refusal for too many attempts
  // starts with the eleventh request.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (api.login("al@example.org", "wrong-password").status == 401) ++refused;
  }
  EXPECT_EQ(refused, 10);
  // The right password no longer helps for this account from this address,
  // which is told how long to wait.
  Answer locked = api.login("al@example.org", "password1");
  expectAnswer(locked, 429, message::tooManyAttempts(15));
  // The header tells in seconds what the sentence tells in minutes: 15 × 60 = 900.
  EXPECT_EQ(locked.header("Retry-After"), "900");
  // Other accounts from this address, and this account from elsewhere, go on.
  EXPECT_EQ(api.login("bo@example.org", "password1").status, 200);
  // Calls from a second loopback address, which the service counts apart from the first.
  EXPECT_EQ(api.from("127.0.0.2").login("al@example.org", "password1").status, 200);
}

TEST_F(ServiceTest, ResetRequestsAreThrottled) {
  // The address has no account, yet its requests are counted all the same: 20 are accepted and the
  // next is refused.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EQ(api.request("POST", "/accounts/password/tokens", {}, "x@example.org").status, 200);
  }
  expectAnswer(api.request("POST", "/accounts/password/tokens", {}, "x@example.org"), 429,
               message::tooManyAttempts(15));
}

TEST_F(ServiceTest, RequestsWithoutAValidTokenAreRefused) {
  std::string token = api.newAccount("al@example.org");
  // Made of characters a token may have, but never issued, so it has to fail in the lookup.
  const std::string unknown = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string method, target;
  };
  // The files and keys named here do not exist. The answer must still be 401, so the session is
  // checked before anything is looked up.
  const Case cases[] = {{"GET", "/files"},          {"POST", "/files"},
                        {"GET", "/files/x"},        {"PUT", "/files/x"},
                        {"DELETE", "/files/x"},     {"DELETE", "/tokens"},
                        {"DELETE", "/tokens/all"},  {"DELETE", "/tokens/others"},
                        {"PUT", "/accounts/password"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    expectAnswer(api.request(c.method, c.target), 401, message::kNotLoggedIn);
    expectAnswer(api.withToken("", c.method, c.target), 401, message::kNotLoggedIn);
    expectAnswer(api.withToken(unknown, c.method, c.target), 401, message::kNotLoggedIn);
    // The header holds the bare token; even a valid one is refused behind a scheme name.
    expectAnswer(api.withToken("Bearer " + token, c.method, c.target), 401, message::kNotLoggedIn);
  }
}

// Three sessions of one account and one of another, to see which end.
class LogoutTest : public ServiceTest {
 protected:
  // The first two tokens are sessions of the same account and the third belongs to another.
  // Logging in with "password1" relies on newAccount using that password when none is given.
  std::string here = api.newAccount("al@example.org");
  std::string there = api.login("al@example.org", "password1").body;
  std::string stranger = api.newAccount("bo@example.org");

  // Asks for the file list, which needs a valid session and changes nothing.
  bool alive(const std::string& token) { return api.list(token).status == 200; }
};

TEST_F(LogoutTest, PlainLogoutEndsThisSessionOnly) {
  // The session to end is the one whose token the request carries; the body names none.
  expectAnswer(api.withToken(here, "DELETE", "/tokens"), 200, "");
  EXPECT_FALSE(alive(here));
  EXPECT_TRUE(alive(there));
  EXPECT_TRUE(alive(stranger));
}

TEST_F(LogoutTest, LogoutAllEndsEverySessionOfTheAccount) {
  expectAnswer(api.withToken(here, "DELETE", "/tokens/all"), 200, "");
  EXPECT_FALSE(alive(here));
  EXPECT_FALSE(alive(there));
  EXPECT_TRUE(alive(stranger));
}

TEST_F(LogoutTest, LogoutOthersKeepsThisSession) {
  // Spares the session that asks, whereas /tokens/all ends that one too.
  expectAnswer(api.withToken(here, "DELETE", "/tokens/others"), 200, "");
  EXPECT_TRUE(alive(here));
  EXPECT_FALSE(alive(there));
  EXPECT_TRUE(alive(stranger));
}

TEST_F(LogoutTest, PasswordChangeKeepsThisSessionAndEndsTheOthers) {
  auto change = [&](const std::string& current, const std::string& next) {
    // The JSON is put together without escaping, so the passwords here must not contain quotes or
    // backslashes.
    return api.withToken(here, "PUT", "/accounts/password", {{"Content-Type", "application/json"}},
                         "{\"currentPassword\":\"" + current + "\",\"password\":\"" + next + "\"}");
  };
  expectAnswer(change("wrong-password", "password2"), 403, message::kWrongCurrentPassword);
  expectAnswer(change("password1", "short"), 400, message::kShortPassword);
  expectAnswer(api.withToken(here, "PUT", "/accounts/password", {}, "{}"), 400, message::kChangeBody);
  // None of the three refused changes may have ended the other session.
  EXPECT_TRUE(alive(there));

  expectAnswer(change("password1", "password2"), 200, "");
  EXPECT_TRUE(alive(here));
  EXPECT_FALSE(alive(there));
  EXPECT_TRUE(alive(stranger));
  // The new password replaces the old one, which is now refused like any wrong password.
  EXPECT_EQ(api.login("al@example.org", "password1").status, 401);
  EXPECT_EQ(api.login("al@example.org", "password2").status, 200);
}

TEST_F(LogoutTest, PasswordResetGoesByMailWorksOnceAndEndsEverySession) {
  // Taken before the request, so that the token that appears afterwards can be picked out as the
  // new one.
  auto before = resetTokensIn(data.path());
  expectAnswer(api.request("POST", "/accounts/password/tokens", {}, "AL@example.org"), 200, "");
  auto after = resetTokensIn(data.path(), before.size() + 1);
  std::string token = newToken(before, after);
  ASSERT_FALSE(token.empty());
  // The message goes to the address as it was registered, although the request wrote it in other
  // letter case.
  EXPECT_EQ(after[token], "al@example.org");

  auto reset = [&](const std::string& password, const std::string& resetToken) {
    return api.request("PUT", "/accounts/password/tokens", {{"Content-Type", "application/json"}},
                       "{\"password\":\"" + password + "\",\"token\":\"" + resetToken + "\"}");
  };
  // Refused resets must not use the token up: the same one succeeds further down.
  expectAnswer(reset("short", token), 400, message::kShortPassword);
  expectAnswer(reset("password3", "not-a-token"), 401, message::kBadResetToken);
  expectAnswer(api.request("PUT", "/accounts/password/tokens", {}, "{\"token\":\"x\"}"), 400,
               message::kResetBody);
  EXPECT_TRUE(alive(here));

  expectAnswer(reset("password3", token), 200, "");
  // A password change keeps the session that asks for it. A reset carries no session, so it ends
  // all of the account's.
  EXPECT_FALSE(alive(here));
  EXPECT_FALSE(alive(there));
  EXPECT_TRUE(alive(stranger));
  EXPECT_EQ(api.login("al@example.org", "password1").status, 401);
  EXPECT_EQ(api.login("al@example.org", "password3").status, 200);
  // The token worked once, so a second use is answered like a token that was never issued.
  expectAnswer(reset("password4", token), 401, message::kBadResetToken);
}

TEST_F(ServiceTest, ResetRequestSaysNothingAboutWhetherTheAccountExists) {
  api.newAccount("al@example.org");
  Answer known = api.request("POST", "/accounts/password/tokens", {}, "al@example.org");
  Answer unknown = api.request("POST", "/accounts/password/tokens", {}, "nobody@example.org");
  Answer empty = api.request("POST", "/accounts/password/tokens");
  // An address with an account, one without and an empty body get the same answer, so it reveals
  // nothing about accounts.
  expectAnswer(known, 200, "");
  expectAnswer(unknown, 200, "");
  expectAnswer(empty, 200, "");
  auto tokens = resetTokensIn(data.path(), 1);
  // The difference shows in the outbox alone: one message, to the address that has an account.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens.begin()->second, "al@example.org");
}

TEST_F(ServiceTest, NoLineBreakInAnAddressReachesAMail) {
  // A line break would start a header line of the sender's choosing.
  for (const char* email : {"al@example.org\r\nBcc: x@example.org", "al@example.org\nBcc: x@example.org",
                            "al@example.org\rBcc: x@example.org"}) {
    SCOPED_TRACE(email);
    // The JSON library escapes the line breaks, so the body is valid JSON and the email check is
    // what refuses the address.
    nlohmann::json body = {{"email", email}, {"password", "password1"}};
    expectAnswer(api.request("POST", "/accounts", {{"Content-Type", "application/json"}}, body.dump()), 400,
                 message::kInvalidEmail);
  }
  api.newAccount("al@example.org");
  for (const char* email : {"al@example.org\r\nBcc: x@example.org", "al@example.org\r\n"}) {
    // This body is plain text and holds the line break as it is. The answer is the usual 200, so
    // only the outbox shows that nothing was sent. The second address is the account's own with a
    // line end, which must not be trimmed into a match.
    expectAnswer(api.request("POST", "/accounts/password/tokens", {}, email), 200, "");
  }
  EXPECT_TRUE(resetTokensIn(data.path()).empty());
}

TEST_F(ServiceTest, OutboxMessagesAreForTheServiceUserOnly) {
  api.newAccount("al@example.org");
  api.request("POST", "/accounts/password/tokens", {}, "al@example.org");
  ASSERT_EQ(resetTokensIn(data.path(), 1).size(), 1u);
  int messages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() + "/outbox")) {
    // The word struct is needed because the function stat has the same name as the type.
    struct stat status;
    ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
    // The mask leaves out the file type, which st_mode also holds; 0600 is reading and writing for
    // the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ++messages;
  }
  // Without the count, an empty folder would pass, as the loop would check nothing.
  EXPECT_EQ(messages, 1);
}

TEST(DataFolderTest, DatabaseIsForTheServiceUserOnlyInAnyFolder) {
  SKIP_ON_POSTGRES_STORE("the permissions of the database file");
  // A folder the operator made, readable by everyone, holds it too.
  TempDir data;
  // The folder lets everyone in, so the protection must come from the permissions of the files
  // themselves.
  ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
  {
    // The files are checked while the service runs: SQLite normally deletes the -wal and -shm
    // files when the last connection closes.
    InProcessService service(testSettings(data.path()));
    service.caller().newAccount("al@example.org");
    for (const char* name : {"/vorly.db", "/vorly.db-wal", "/vorly.db-shm"}) {
      SCOPED_TRACE(name);
      struct stat status;
      ASSERT_EQ(::stat((data.path() + name).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
  }
}

TEST(DataFolderTest, ANewKeyIsPrivateEvenOverAnOldFile) {
  // A key left behind without its certificate is made again, in its file.
  TempDir data;
  std::string key = data.path() + "/tls/key.pem";
  std::filesystem::create_directories(data.path() + "/tls");
  // The temporary stream closes at the end of the statement, so the old key is written before its
  // permissions are changed.
  std::ofstream(key) << "old key\n";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  InProcessService service(testSettings(data.path()));
  ASSERT_TRUE(service.ok());
  struct stat status;
  ASSERT_EQ(::stat(key.c_str(), &status), 0);
  // Opening an existing file for writing keeps its permissions, so the 0644 from above would
  // remain unless the service set them itself.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(service.caller().registerAccount("al@example.org", "password1").status, 200);
}

// --- files

TEST_F(ServiceTest, FileRoundTripsWithItsDefaultPath) {
  std::string token = api.newAccount("al@example.org");
  std::string content;
  // Every byte value occurs once, the zero byte included, and mixed line ends follow, so any
  // treatment of the content as text would show.
  for (int byte = 0; byte < 256; ++byte) content += static_cast<char>(byte);
  content += "\r\n\n";
  expectAnswer(api.add(token, "vimrc", "~/.vimrc", content), 200, "");
  Answer fetched = api.fetch(token, "vimrc");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, content);
  EXPECT_EQ(fetched.header("Default-Path"), "~/.vimrc");

  // A push without a Default-Path leaves the one given when the file was added.
  expectAnswer(api.push(token, "vimrc", "set nu\n"), 200, "");
  fetched = api.fetch(token, "vimrc");
  EXPECT_EQ(fetched.body, "set nu\n");
  EXPECT_EQ(fetched.header("Default-Path"), "~/.vimrc");

  // Empty content is a valid new version and not a removal: the file is still found.
  expectAnswer(api.push(token, "vimrc", ""), 200, "");
  fetched = api.fetch(token, "vimrc");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "");
}

TEST_F(ServiceTest, FileRefusals) {
  std::string token = api.newAccount("al@example.org");
  ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "x").status, 200);
  expectAnswer(api.add(token, "vimrc", "~/other", "y"), 409, message::kFileExists);
  // The refused add must leave the content as it was.
  EXPECT_EQ(api.fetch(token, "vimrc").body, "x");
  expectAnswer(api.push(token, "zshrc", "y"), 404, message::kNoSuchFile);
  expectAnswer(api.fetch(token, "zshrc"), 404, message::kNoSuchFile);
  expectAnswer(api.remove(token, "zshrc"), 404, message::kNoSuchFile);
  expectAnswer(api.fetch(token, ""), 400, message::kKeyLength);
  // No Key header is sent at all, and it is answered like an empty key.
  expectAnswer(api.withToken(token, "POST", "/files", {{"Default-Path", "~/x"}}, "x"), 400,
               message::kKeyLength);
  // A broken escape is told apart from a key that has no file, which would be 404.
  expectAnswer(api.withToken(token, "GET", "/files/%zz"), 400, message::kKeyEncoding);
  expectAnswer(api.withToken(token, "GET", "/files/a%4"), 400, message::kKeyEncoding);
  // Sent without a token: a request that the service does not know gets 404 and not the 401 of a
  // missing login. A known path with an unknown method counts as unknown too.
  expectAnswer(api.request("PATCH", "/files"), 404, message::kNoSuchRequest);
  expectAnswer(api.request("GET", "/nothing/here"), 404, message::kNoSuchRequest);
}

TEST_F(ServiceTest, RemovedFileIsGoneAndItsKeyFree) {
  std::string token = api.newAccount("al@example.org");
  api.add(token, "a", "~/a", "1");
  api.add(token, "b", "~/b", "2");
  expectAnswer(api.remove(token, "a"), 200, "");
  expectAnswer(api.fetch(token, "a"), 404, message::kNoSuchFile);
  expectAnswer(api.remove(token, "a"), 404, message::kNoSuchFile);
  // The key is free again, so this add gets no conflict and may bring another default path.
  ASSERT_EQ(api.add(token, "a", "~/new-a", "3").status, 200);
  // A key added again goes to the end of the list.
  std::vector<std::pair<std::string, std::string>> expected = {{"b", "~/b"}, {"a", "~/new-a"}};
  EXPECT_EQ(listed(api, token), expected);
}

TEST_F(ServiceTest, ListKeepsTheOrderOfAdding) {
  std::string token = api.newAccount("al@example.org");
  expectAnswer(api.list(token), 200, "[]");
  // These keys are in neither rising nor falling order, so a list sorted by key could not pass.
  for (const char* key : {"zshrc", "vimrc", "bashrc"}) api.add(token, key, std::string("~/.") + key, "x");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"zshrc", "~/.zshrc"}, {"vimrc", "~/.vimrc"}, {"bashrc", "~/.bashrc"}};
  EXPECT_EQ(listed(api, token), expected);
}

TEST_F(ServiceTest, ListIsEscapedAsTheClientWritesJson) {
  std::string token = api.newAccount("al@example.org");
  // The key needs JSON escapes. The path has a byte that is not UTF-8, which a path may contain
  // but a key may not, followed by the line separator U+2028.
  api.add(token, "q\"b\\<&>", "~/\xff\xe2\x80\xa8", "x");
  // The members of the content's details follow the two that the client reads.
  Answer answer = api.list(token);
  EXPECT_EQ(answer.status, 200);
  const std::string start =
      "[{\"key\":\"q\\\"b\\\\\\u003c\\u0026\\u003e\",\"defaultPath\":\"~/\\ufffd\\u2028\",";
  EXPECT_EQ(answer.body.rfind(start, 0), 0u) << answer.body;
}

TEST_F(ServiceTest, AccountsSeeOnlyTheirOwnFiles) {
  std::string al = api.newAccount("al@example.org");
  std::string bo = api.newAccount("bo@example.org");
  api.add(al, "vimrc", "~/.vimrc", "al's");
  // Another account's file is answered as one that does not exist, so the answer does not give
  // away that the key is in use.
  expectAnswer(api.fetch(bo, "vimrc"), 404, message::kNoSuchFile);
  expectAnswer(api.push(bo, "vimrc", "bo's"), 404, message::kNoSuchFile);
  expectAnswer(api.remove(bo, "vimrc"), 404, message::kNoSuchFile);
  expectAnswer(api.list(bo), 200, "[]");
  // Keys are unique within an account and not across the service, so both files exist side by
  // side.
  ASSERT_EQ(api.add(bo, "vimrc", "~/bo", "bo's").status, 200);
  EXPECT_EQ(api.fetch(al, "vimrc").body, "al's");
  EXPECT_EQ(api.fetch(bo, "vimrc").body, "bo's");
}

TEST_F(ServiceTest, EveryValidKeyAddressesExactlyItself) {
  std::string token = api.newAccount("al@example.org");
  // Several keys would meet if decoded once too often: "a%2Fb" would turn into "a/b", and its add
  // would be refused as a duplicate.
  const std::vector<std::string> keys = {
      "a/b", "../up", "what?x=1", "#frag", "100%", "%41", "a%2Fb", "%u0041", "with space",
      "plus+sign", ".", "..", "dot.", "\u00fcmlaut \u043a\u043b\u044e\u0447 \u9375",
      std::string(255, 'k')};
  // All keys are added before any is fetched, so a key that led to another's file would bring the
  // wrong content.
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_EQ(api.add(token, key, "~/" + key, "content of " + key).status, 200);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    Answer fetched = api.fetch(token, key);
    EXPECT_EQ(fetched.body, "content of " + key);
    EXPECT_EQ(fetched.header("Default-Path"), "~/" + key);
  }
  auto entries = listed(api, token);
  // An ASSERT, because the loop below uses the length of one list to index the other.
  ASSERT_EQ(entries.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(entries[i].first, keys[i]);
}

TEST_F(ServiceTest, InvalidKeysAreRefusedWithTheReason) {
  std::string token = api.newAccount("al@example.org");
  struct Case {
    std::string key;
    std::string sentence;
  };
  // The second key has 255 characters but 127 + 2 + 127 = 256 bytes, so the limit is in bytes.
  // "\xc0\xaf" is an overlong form of the slash, which UTF-8 forbids. The last two have a space
  // beyond ASCII at one end.
  const Case cases[] = {
      {std::string(256, 'k'), message::kKeyLength},
      {std::string(127, 'k') + "\u00e9" + std::string(127, 'k'), message::kKeyLength},
      {"bad\xff", message::kKeyUtf8},
      {"\xc0\xaf", message::kKeyUtf8},
      {"tab\there", message::kKeyControl},
      // DEL, like every control byte, is refused in any header value.
      {"del\x7f", message::kUnreadableRequest},
      {"c1\xc2\x85x", message::kKeyControl},
      {"nbsp\u00a0", message::kKeySpace},
      {"\u3000ideographic", message::kKeySpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    expectAnswer(api.add(token, c.key, "~/x", "x"), 400, c.sentence);
  }
  expectAnswer(api.list(token), 200, "[]");
}

TEST_F(ServiceTest, KeysNoFileCanHaveAreRefusedOnEveryRequestOfAKey) {
  std::string token = api.newAccount("al@example.org");
  struct Case {
    std::string encodedKey;
    std::string sentence;
  };
  // Percent-encoding can carry what a header cannot, such as the zero byte, so the rules must be
  // applied to the decoded key.
  const Case cases[] = {
      {"a%00b", message::kKeyControl},
      {std::string(60000, 'k'), message::kKeyLength},
      {"%20lead", message::kKeySpace},
      {"bad%FF", message::kKeyUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodedKey.substr(0, 20));
    const std::string target = "/files/" + c.encodedKey;
    // No such files exist, so a 400 instead of 404 shows that the key is judged before the lookup,
    // and in the same words for every method.
    expectAnswer(api.withToken(token, "GET", target), 400, c.sentence);
    expectAnswer(api.withToken(token, "PUT", target, {}, "x"), 400, c.sentence);
    expectAnswer(api.withToken(token, "DELETE", target), 400, c.sentence);
    expectAnswer(api.withToken(token, "GET", target + "/versions"), 400, c.sentence);
  }
}

TEST_F(ServiceTest, RequestsSentAtOnceAllLand) {
  constexpr int kClients = 8;
  constexpr int kFilesEach = 5;
  std::vector<std::string> tokens;
  // The accounts are made one after another beforehand, so that only the adds compete.
  for (int i = 0; i < kClients; ++i) tokens.push_back(api.newAccount(numbered("c", i, "@example.org")));
  // Atomic because all client threads count in it.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is copied, since the loop moves on while the thread runs. The rest is held by
    // reference, which works because all threads are joined before these variables go.
    clients.emplace_back([&, i] {
      for (int f = 0; f < kFilesEach; ++f) {
        // Each client fills its files with its own letter, the third with 'c', so content that
        // landed in the wrong account would show below.
        Answer added = api.add(tokens[i], numbered("f", f), "~/f", std::string(10000, 'a' + i));
        if (added.status != 200) ++failures;
      }
    });
  }
  // The joins must come before the count is judged and the lists are read, or late adds would be
  // missed.
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(listed(api, tokens[i]).size(), static_cast<std::size_t>(kFilesEach));
    EXPECT_EQ(api.fetch(tokens[i], "f3").body, std::string(10000, 'a' + i));
  }
}

}  // namespace
