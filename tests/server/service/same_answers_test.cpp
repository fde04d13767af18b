// The service answers every request alike on either store: one script of
// requests, covering every route and its refusals, runs against the service
// on SQLite and on PostgreSQL, and the two transcripts must be equal.
#include <regex>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"
#include "tests/server/test_database.hpp"

namespace {

using namespace server_testing;

// Runs the script on a service with these settings; each line of the
// transcript is a request and its answer, with issued tokens and the times
// of versions left out (the two runs happen in different seconds).
std::vector<std::string> transcriptOf(const server::Settings& settings) {
  InProcessService service(settings);
  // An empty transcript stands for a service that did not start; the caller's check of the line
  // count turns it into a failure.
  if (!service.ok()) return {};
  Caller api = service.caller();
  std::vector<std::string> lines;
  // Appends one line to the transcript and hands the answer back unchanged, so a caller can take
  // the real token from it while the transcript shows a placeholder. The body is hidden only on
  // status 200: the sentence of a refused login or registration stays and is compared.
  auto note = [&](const std::string& what, const Answer& answer, bool issuesToken = false) {
    static const std::regex kTime("\"modified\":\"[^\"]*\"");
    static const std::regex kGeneration("\"generation\":\"[0-9a-f]{32}\"");
    std::string body = issuesToken && answer.status == 200 ? "(a token)" : answer.body;
    body = std::regex_replace(body, kTime, "\"modified\":\"(a time)\"");
    body = std::regex_replace(body, kGeneration, "\"generation\":\"(random)\"");
    std::string line = what + " -> " + std::to_string(answer.status) + " " + body;
    // The default path is the one header that enters the transcript, and only when the answer
    // carries it.
    if (!answer.header("Default-Path").empty())
      line += " [Default-Path " + answer.header("Default-Path") + "]";
    lines.push_back(line);
    return answer;
  };
  const Headers json = {{"Content-Type", "application/json"}};

  // From here on the order matters: later requests use the tokens, files and versions that earlier
  // ones made.
  std::string al = note("register al", api.registerAccount("al@example.org", "password1"), true).body;
  note("register AL again", api.registerAccount("AL@example.org", "password2"), true);
  std::string bo = note("register bo", api.registerAccount("bo@example.org", "password1"), true).body;
  note("login wrong password", api.login("al@example.org", "password9"), true);
  note("login unknown", api.login("cy@example.org", "password1"), true);
  std::string al2 = note("login al", api.login("Al@Example.org", "password1"), true).body;

  // With the caller's limit of four files, vimrc, the binary file, "empty" and "big" fill the
  // quota, since the second add of vimrc is refused. "fifth" below therefore goes past it.
  note("add vimrc", api.add(al, "vimrc", "~/.vimrc", "set nu\n"));
  note("add vimrc again", api.add(al2, "vimrc", "~/elsewhere", "x"));
  // The length is given because the content starts with a zero byte, at which a plain C string
  // would end.
  note("add binary", api.add(al, "b\xc3\xafn \xe2\x9c\x93", "~/b\xc3\xafn", std::string("\0\1\xff", 3)));
  note("add empty", api.add(al, "empty", "~/empty", ""));
  note("add big", api.add(al, "big", "~/big", std::string(600 * 1024, 'b')));
  note("fetch vimrc", api.fetch(al2, "vimrc"));
  note("fetch binary", api.fetch(al, "b\xc3\xafn \xe2\x9c\x93"));
  note("fetch empty", api.fetch(al, "empty"));
  Answer big = api.fetch(al, "big");
  // The body of 614,400 bytes is compared here and only the verdict is kept, so a failure does not
  // print it all.
  lines.push_back("fetch big -> " + std::to_string(big.status) + " " +
                  (big.body == std::string(600 * 1024, 'b') ? "(the whole content)" : "(another content)"));
  // Makes version 2, so that of the three version requests below the last asks for one that does
  // not exist.
  note("push vimrc", api.push(al, "vimrc", "syntax on\n"));
  note("fetch vimrc again", api.fetch(al, "vimrc"));
  note("push missing", api.push(al, "nothing", "x"));
  note("add past the files' quota", api.add(al, "fifth", "~/fifth", "5"));
  note("versions of vimrc", api.withToken(al, "GET", "/files/vimrc/versions"));
  note("version 1 of vimrc", api.withToken(al, "GET", "/files/vimrc/versions/1"));
  note("version 2 of vimrc", api.withToken(al, "GET", "/files/vimrc/versions/2"));
  note("version 3 of vimrc", api.withToken(al, "GET", "/files/vimrc/versions/3"));
  note("fetch missing", api.fetch(al, "nothing"));
  note("list al", api.list(al));
  note("list bo", api.list(bo));
  note("bo fetches al's", api.fetch(bo, "vimrc"));
  note("bo removes al's", api.remove(bo, "vimrc"));
  note("remove empty", api.remove(al, "empty"));
  note("remove empty again", api.remove(al, "empty"));
  note("list al after", api.list(al));

  note("change password", api.withToken(al, "PUT", "/accounts/password", json,
                                        "{\"currentPassword\":\"password1\",\"password\":\"password2\"}"));
  // Uses the account's second session, to record what the password change made of it.
  note("other session after change", api.list(al2));
  note("logout others", api.withToken(al, "DELETE", "/tokens/others"));
  // Ends the session that all of al's requests above relied on, so nothing but the check after it
  // may use this token.
  note("logout", api.withToken(al, "DELETE", "/tokens"));
  note("after logout", api.list(al));

  // The messages there so far are noted first, so that the new token can be told from them.
  auto before = resetTokensIn(settings.dataDir);
  note("ask reset", api.request("POST", "/accounts/password/tokens", {}, "bo@example.org"));
  std::string token = newToken(before, resetTokensIn(settings.dataDir, before.size() + 1));
  // The token differs between the runs. It goes into the request only, and the transcript names
  // the request without its body.
  std::string reset = "{\"password\":\"password5\",\"token\":\"" + token + "\"}";
  note("reset", api.request("PUT", "/accounts/password/tokens", json, reset));
  note("reset again", api.request("PUT", "/accounts/password/tokens", json, reset));
  note("bo's old session", api.list(bo));
  note("bo with the new password", api.login("bo@example.org", "password5"), true);
  // Takes the token straight from a fresh login, which is not noted and so adds no line of its
  // own.
  note("logout all", api.withToken(api.login("bo@example.org", "password5").body, "DELETE", "/tokens/all"));
  return lines;
}

TEST(SameAnswersTest, EveryRequestIsAnsweredAlikeOnEitherStore) {
  TestDatabase database;
  if (!database.available()) GTEST_SKIP() << kNoTestDatabase;
  // Each run has its own folder, so no file or reset message of the first is seen by the second.
  TempDir sqliteData, postgresData;
  server::Settings settings = testSettings(sqliteData.path());
  // Matches the script, which adds four files and expects the fifth to be refused.
  settings.maxFiles = 4;
  std::vector<std::string> onSqlite = transcriptOf(settings);
  settings.dataDir = postgresData.path();
  settings.database = database.url();
  std::vector<std::string> onPostgres = transcriptOf(settings);
  // 6 requests on accounts, 9 adds and fetches, 16 on versions, lists and removals, 5 on password
  // and logout and 6 on the reset make 42. Without this check two empty transcripts would count as
  // equal, and a new request in the script must raise the number.
  ASSERT_EQ(onSqlite.size(), 42u);
  EXPECT_EQ(onPostgres, onSqlite);
  // Equal, and right: a few lines that pin down the script's meaning.
  for (const char* line : {"register al -> 200 (a token)", "add vimrc again -> 409 ",
                           "fetch vimrc again -> 200 syntax on\n [Default-Path ~/.vimrc]",
                           "fetch big -> 200 (the whole content)", "fetch binary -> 200 ", "reset -> 200 ",
                           "after logout -> 401 ", "add past the files' quota -> 507 ",
                           "version 1 of vimrc -> 200 set nu\n", "version 3 of vimrc -> 404 "}) {
    bool found = false;
    // Compares the start of the line only, so an entry may stop after the status and leave the
    // sentence out.
    for (const std::string& seen : onSqlite) found = found || seen.rfind(line, 0) == 0;
    EXPECT_TRUE(found) << line;
  }
}

}  // namespace
