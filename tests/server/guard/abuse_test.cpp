// The service's defences against abuse, from outside: lockouts that only the
// guessing pair meets, bounded hashing, throttled registrations and resets,
// closed registration, full disks and quotas.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "server/base/secrets.hpp"
#include "server/guard/hash_gate.hpp"
#include "server/http/reply.hpp"
#include "server/layer_settings.hpp"
#include "server/mail.hpp"
#include "server/service/accounts.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/server/disk_budget_vfs.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/support/strings.hpp"

namespace {

using namespace server_testing;
namespace message = server::message;

// A service in this process with settings changed from the tests' own.
struct Running {
  // The default change is an empty function, which leaves the tests' own settings as they are. A
  // test passes a lambda to lower just the limits it is about.
  explicit Running(const std::function<void(server::Settings&)>& change = {})
      : service(settingsOf(data, change)), api(service.caller()) {}

  // Static because it runs inside the constructor's initializer list, before the service exists.
  // The change is applied on top of testSettings, so what it sets wins.
  static server::Settings settingsOf(const TempDir& data,
                                     const std::function<void(server::Settings&)>& change) {
    server::Settings settings = testSettings(data.path());
    // Calling an empty std::function throws std::bad_function_call, so the default argument has to
    // be checked for here.
    if (change) change(settings);
    return settings;
  }

  // The order of these three members matters. They are built top to bottom: settingsOf reads the
  // path of data, and api comes from service. They are destroyed bottom to top, so the service has
  // stopped before its directory object goes.
  TempDir data;
  InProcessService service;
  Caller api;
};

// --- who a wrong password locks out

struct Failure {
  // The loopback address the request is sent from. Together with the email it makes the pair that
  // failures are counted for.
  std::string from;
  std::string email;
};

// Wrong passwords, each answered 401.
void failLogins(const Caller& api, const std::vector<Failure>& failures) {
  for (const Failure& failure : failures) {
    // Insisting on 401 proves that each guess was really checked, so that each one counts. A 429
    // here would mean a limit was reached earlier than the case intends. ASSERT returns from this
    // helper only; the calling test goes on.
    ASSERT_EQ(api.from(failure.from).login(failure.email, "wrong-password").status, 401);
  }
}

// Each case fills one tally to its limit, then probes with the right password. With a pair limit
// of 3 and ceilings of 5, the probe's status tells which tally refused it, and the neighbouring
// cases change one half of the pair to show who stays unaffected.
TEST(LockoutTest, OnlyThePairOrAFarHigherCeilingRefuses) {
  struct Case {
    std::string name;
    std::vector<Failure> failures;
    Failure probe;  // then logs in with the right password
    int status;
  };
  // Three failures of one pair reach the pair's limit of 3 but stay below 5 for both the account
  // and the address, so only the pair can refuse.
  const std::vector<Failure> pairAtLimit = {
      {"127.0.0.2", "al@example.org"}, {"127.0.0.2", "al@example.org"}, {"127.0.0.2", "al@example.org"}};
  // Five failures against al, spread 2 + 2 + 1 over three addresses: no pair reaches 3 and no
  // address reaches 5, but the account stands at its ceiling.
  const std::vector<Failure> accountAtCeiling = {
      {"127.0.0.2", "al@example.org"}, {"127.0.0.2", "al@example.org"}, {"127.0.0.3", "al@example.org"},
      {"127.0.0.3", "al@example.org"}, {"127.0.0.4", "al@example.org"}};
  // Five failures from one address, spread 2 + 2 + 1 over three emails, so that only the address's
  // ceiling is met. The last email has no account, yet its failure is needed to make the fifth.
  const std::vector<Failure> addressAtCeiling = {
      {"127.0.0.2", "al@example.org"}, {"127.0.0.2", "al@example.org"}, {"127.0.0.2", "bo@example.org"},
      {"127.0.0.2", "bo@example.org"}, {"127.0.0.2", "nobody@example.org"}};
  const Case cases[] = {
      {"the pair", pairAtLimit, {"127.0.0.2", "al@example.org"}, 429},
      {"the pair, another account", pairAtLimit, {"127.0.0.2", "bo@example.org"}, 200},
      {"the pair, another address", pairAtLimit, {"127.0.0.5", "al@example.org"}, 200},
      {"the account's ceiling", accountAtCeiling, {"127.0.0.5", "al@example.org"}, 429},
      {"the account's ceiling, another account", accountAtCeiling, {"127.0.0.5", "bo@example.org"}, 200},
      {"the address's ceiling", addressAtCeiling, {"127.0.0.2", "cy@example.org"}, 429},
      {"the address's ceiling, another address", addressAtCeiling, {"127.0.0.5", "cy@example.org"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that no failures carry over from the case before.
    Running running([](server::Settings& s) {
      s.failuresPerPair = 3;
      s.failuresPerAccount = 5;
      s.failuresPerAddress = 5;
    });
    for (const char* email : {"al@example.org", "bo@example.org", "cy@example.org"}) {
      // The accounts are made from an address that no failure and no probe uses, which keeps the
      // setup out of what the cases measure.
      running.api.from("127.0.0.9").newAccount(email, "password1");
    }
    failLogins(running.api, c.failures);
    Answer probe = running.api.from(c.probe.from).login(c.probe.email, "password1");
    EXPECT_EQ(probe.status, c.status) << probe.body;
    if (c.status == 429) {
      EXPECT_EQ(probe.body, message::tooManyAttempts(15));
    }
  }
}

// The pair's limit of 3 stops the guesser long before 20 attempts are through. Had the 17 refused
// ones counted too, the account would stand at 20, past its ceiling of 5, and one address could
// lock the owner out everywhere.
TEST(LockoutTest, AttemptsRefusedWithoutCheckingDoNotCountTowardTheCeilings) {
  Running running([](server::Settings& s) {
    s.failuresPerPair = 3;
    s.failuresPerAccount = 5;
  });
  running.api.newAccount("al@example.org", "password1");
  Caller attacker = running.api.from("127.0.0.2");
  int wrong = 0, refused = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int status = attacker.login("al@example.org", "guess" + std::to_string(attempt)).status;
    // The comparison adds 1 when true and 0 when false. Any third status would go into neither
    // count and make the totals below miss 20.
    wrong += status == 401;
    refused += status == 429;
  }
  EXPECT_EQ(wrong, 3);
  EXPECT_EQ(refused, 17);
  // The owner's login does not come from the guesser's address, so the pair's lockout does not
  // touch it and the account's tally is only 3.
  EXPECT_EQ(running.api.login("al@example.org", "password1").status, 200);
}

// Two failures per round stay under the limit of 3 only if the success between rounds clears them.
// Without that, the first failure of the second round would be the third in a row, and the next
// request would get 429 instead of 401.
TEST(LockoutTest, ASuccessForgetsThePairsFailures) {
  Running running([](server::Settings& s) { s.failuresPerPair = 3; });
  running.api.newAccount("al@example.org", "password1");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(running.api.login("al@example.org", "wrong-password").status, 401);
    EXPECT_EQ(running.api.login("al@example.org", "wrong-password").status, 401);
    EXPECT_EQ(running.api.login("al@example.org", "password1").status, 200);
  }
}

// Two wrong logins and one wrong current password add up to the pair's limit of 3. If the two
// kinds were counted apart, neither would reach it and the later requests would be let through.
TEST(LockoutTest, WrongCurrentPasswordsCountWithWrongLogins) {
  Running running([](server::Settings& s) { s.failuresPerPair = 3; });
  std::string token = running.api.newAccount("al@example.org", "password1");
  // Sent by running.api, as the logins are, so that all of them fall on the same address and
  // email.
  auto change = [&](const std::string& current) {
    return running.api.withToken(token, "PUT", "/accounts/password", {},
                                 "{\"currentPassword\":\"" + current + "\",\"password\":\"password2\"}");
  };
  EXPECT_EQ(running.api.login("al@example.org", "wrong-password").status, 401);
  EXPECT_EQ(running.api.login("al@example.org", "wrong-password").status, 401);
  expectAnswer(change("wrong-password"), 403, message::kWrongCurrentPassword);
  // The current password is right this time and is still refused: the limit is looked at before
  // the password can succeed.
  expectAnswer(change("password1"), 429, message::tooManyAttempts(15));
  expectAnswer(running.api.login("al@example.org", "password1"), 429, message::tooManyAttempts(15));
  // Another address is another pair with no failures. That password1 still logs in also shows that
  // the refused change altered nothing.
  EXPECT_EQ(running.api.from("127.0.0.2").login("al@example.org", "password1").status, 200);
}

// The pair limit is raised to 10 here so that the ceilings of 3 are met first. All cases share one
// service, unlike the first lockout test, because the later ones build on the failures of the
// earlier.
TEST(LockoutTest, AnAddressTheOwnerLoggedInFromPassesTheCeilings) {
  Running running([](server::Settings& s) {
    s.failuresPerPair = 10;
    s.failuresPerAccount = 3;
    s.failuresPerAddress = 3;
  });
  for (const char* email : {"al@example.org", "bo@example.org", "cy@example.org"}) {
    running.api.from("127.0.0.9").newAccount(email, "password1");
  }
  ASSERT_EQ(running.api.from("127.0.0.9").login("al@example.org", "password1").status, 200);
  ASSERT_EQ(running.api.from("127.0.0.5").login("bo@example.org", "password1").status, 200);
  struct Case {
    std::string name;
    std::vector<Failure> failures;
    Failure probe;  // then logs in with the right password
    int status;
  };
  // The order must stay. The second and fourth cases add no failures of their own; they probe the
  // ceiling that the case just before them filled, from an address or for an account that has
  // logged in there.
  const Case cases[] = {
      // Guesses from elsewhere fill al's ceiling.
      {"the account's ceiling, from a fresh address", {{"127.0.0.2", "al@example.org"}, {"127.0.0.3", "al@example.org"},
       {"127.0.0.4", "al@example.org"}}, {"127.0.0.20", "al@example.org"}, 429},
      {"the account's ceiling, from where al logged in", {}, {"127.0.0.9", "al@example.org"}, 200},
      // Guesses behind a shared address fill its ceiling.
      {"the address's ceiling, for an account new there", {{"127.0.0.5", "cy@example.org"},
       {"127.0.0.5", "nobody@example.org"}, {"127.0.0.5", "cy@example.org"}}, {"127.0.0.5", "cy@example.org"}, 429},
      {"the address's ceiling, for bo who logged in there", {}, {"127.0.0.5", "bo@example.org"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failLogins(running.api, c.failures);
    EXPECT_EQ(running.api.from(c.probe.from).login(c.probe.email, "password1").status, c.status);
  }
  // The pair still holds for a known address.
  for (int i = 0; i < 10; ++i) running.api.from("127.0.0.9").login("al@example.org", "wrong-password");
  // The login from here in the second case succeeded, so the ten failures start from nothing and
  // reach the pair's limit of 10 exactly. The exemption lifts the ceilings, not this limit.
  EXPECT_EQ(running.api.from("127.0.0.9").login("al@example.org", "password1").status, 429);
}

TEST(LockoutTest, WrongLoginsAtOnceAreCheckedNoMoreThanTheLimit) {
  // Real hashing, two at a time: checking all the guesses takes long
  // enough that every one of them arrives while the first is checked.
  Running running([](server::Settings& s) {
    // With 16 guesses and a limit of 4, exactly 4 may be checked and 12 must be refused.
    s.failuresPerPair = 4;
    s.hashCost = server::HashCost::interactive;
    s.hashesAtOnce = 2;
    // Room for every guess to wait: at most 2 hash and 14 wait. None can be turned away with 503
    // for a full line, which would belong to neither count.
    s.hashWaiters = 16;
  });
  running.api.newAccount("al@example.org", "password1");
  Caller guesser = running.api.from("127.0.0.2");
  std::atomic<int> wrong{0}, refused{0}, ready{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 16; ++i) {
    guesses.emplace_back([&, i] {
      // Each thread has a connection of its own, sent from the guesser's address so that all share
      // one pair. Connecting and building the request come before the barrier, which leaves just
      // the send after it.
      TlsConnection connection(guesser.port(), guesser.certificate(), std::chrono::seconds(60), "127.0.0.2");
      std::string request = requestBytes("POST", "/tokens", {{"Content-Type", "application/json"}},
                                         credentials("al@example.org", "guess" + std::to_string(i)));
      // All connected first, so that the guesses arrive together.
      ++ready;
      while (ready < 16) std::this_thread::yield();
      connection.send(request);
      int status = connection.readAnswer().status;
      // The counters are atomic because the threads add to them at the same time; the main thread
      // reads them after the joins.
      wrong += status == 401;
      refused += status == 429;
    });
  }
  for (auto& guess : guesses) guess.join();
  // Four exactly, although none of the first checks has finished when the others arrive. A limit
  // that looked only at failures already checked would let more than four through.
  EXPECT_EQ(wrong, 4);
  EXPECT_EQ(refused, 12);
}

// One address uses up three rules, each with a limit of 2. Were events shared between the tallies,
// the two registrations alone would fill the tally and the first reset request would already be
// refused.
TEST(PerAddressTest, EachRuleCountsOnlyItsOwnEvents) {
  Running running([](server::Settings& s) {
    s.registrationsPerAddress = 2;
    s.resetRequestsPerAddress = 2;
    s.failuresPerAddress = 2;
  });
  Caller crowd = running.api.from("127.0.0.2");
  // Registered or not, the address in the body makes no difference to the status, so user9, who
  // has no account, serves to show the limit.
  auto askReset = [&](int n) {
    return crowd.request("POST", "/accounts/password/tokens", {}, "user" + std::to_string(n) + "@example.org");
  };
  for (int n = 0; n < 2; ++n) ASSERT_EQ(crowd.registerAccount(testing_support::numbered("user", n, "@example.org"), "password1").status, 200);
  for (int n = 0; n < 2; ++n) EXPECT_EQ(askReset(n).status, 200) << n;
  for (int n = 0; n < 2; ++n) EXPECT_EQ(crowd.login("user0@example.org", "wrong-password").status, 401) << n;
  // Each rule now at its limit, and each refuses its own only.
  EXPECT_EQ(crowd.registerAccount("user9@example.org", "password1").status, 429);
  EXPECT_EQ(askReset(9).status, 429);
  // user1 has had no wrong login so far; the two failures were user0's. Only the tally of the
  // address can refuse this one.
  EXPECT_EQ(crowd.login("user1@example.org", "wrong-password").status, 429);
}

TEST(ResetTimingTest, TheAnswerComesBeforeTheMailOfAKnownAccount) {
  // A reset mail waits at the mail server; the answer must not wait for it,
  // so that a known address is answered as an unknown one is.
  std::optional<testing_support::LoopbackPort> mailServer(std::in_place, true);
  // The mail server sits in an optional declared before the service. Locals are destroyed in
  // reverse order, so the service would stop first, with its mail still held; the reset at the end
  // turns that round.
  Running running([&](server::Settings& s) {
    s.smtpUrl = "smtp://127.0.0.1:" + std::to_string(mailServer->port());
    s.mailFrom = "vorly@example.org";
  });
  running.api.newAccount("al@example.org", "password1");
  // Asked on a thread of its own, so that this one is free to play the mail server meanwhile.
  std::thread asking([&] {
    expectAnswer(running.api.request("POST", "/accounts/password/tokens", {}, "al@example.org"), 200, "");
  });
  // Waits for the service to connect for the mail. Without a mail really under way, the check
  // below would say nothing.
  ASSERT_TRUE(mailServer->take());
  // The answer must come while the mail is held. If the request waited for the mail, this join
  // would wait with it.
  asking.join();
  // Answered while the mail is still held.
  EXPECT_TRUE(mailServer->takenStillOpen());
  expectAnswer(running.api.request("POST", "/accounts/password/tokens", {}, "nobody@example.org"), 200, "");
  // Closed, so that the held mail fails and the service can stop.
  mailServer.reset();
}

// --- requests that anyone may send, per address

TEST(PerAddressTest, RegistrationsAndResetRequestsAreThrottledPerAddress) {
  // The two rules behave alike, so one loop tests both: limit lowers the setting concerned to 3,
  // and send makes the nth request of that kind.
  struct Case {
    std::string name;
    std::function<void(server::Settings&)> limit;
    std::function<Answer(const Caller&, int)> send;
  };
  const Case cases[] = {
      {"registration", [](server::Settings& s) { s.registrationsPerAddress = 3; },
       [](const Caller& api, int n) {
         return api.registerAccount("user" + std::to_string(n) + "@example.org", "password1");
       }},
      {"reset request", [](server::Settings& s) { s.resetRequestsPerAddress = 3; },
       [](const Caller& api, int n) {
         return api.request("POST", "/accounts/password/tokens", {}, std::to_string(n) + "@example.org");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running running(c.limit);
    Caller crowd = running.api.from("127.0.0.2");
    // Each request names a different email, so the sending address is the one thing they share.
    // Requests 0 to 2 use up the limit, 3 is refused, and 4 passes from another address.
    for (int n = 0; n < 3; ++n) ASSERT_EQ(c.send(crowd, n).status, 200) << n;
    Answer refused = c.send(crowd, 3);
    expectAnswer(refused, 429, message::tooManyAttempts(15));
    // The same wait as in the sentence, in seconds: 15 minutes times 60 is 900.
    EXPECT_EQ(refused.header("Retry-After"), "900");
    EXPECT_EQ(c.send(running.api.from("127.0.0.3"), 4).status, 200);
  }
}

// With a limit of 1, a single counted refusal would use up the allowance. Three answers of 409
// followed by a 200 show that a registration counts only when it makes an account.
TEST(PerAddressTest, AnExistingAddressCostsNoRegistration) {
  Running running([](server::Settings& s) { s.registrationsPerAddress = 1; });
  // Made from another address, so that the one registration of the address under test is still
  // unspent.
  running.api.from("127.0.0.2").newAccount("al@example.org");
  for (int attempt = 0; attempt < 3; ++attempt) {
    expectAnswer(running.api.registerAccount("al@example.org", "password1"), 409, message::kAccountExists);
  }
  EXPECT_EQ(running.api.registerAccount("bo@example.org", "password1").status, 200);
}

TEST(PerAddressTest, ResetMailsToOneAccountStopAtTenWhateverTheAddresses) {
  Running running;
  running.api.newAccount("al@example.org");
  for (int n = 0; n < 12; ++n) {
    Caller from = running.api.from("127.0.0." + std::to_string(10 + n));
    ASSERT_EQ(from.request("POST", "/accounts/password/tokens", {}, "al@example.org").status, 200);
  }
  // Of the twelve requests only ten led to a token; the last two were dropped without a word.
  EXPECT_EQ(resetTokensIn(running.data.path(), 10).size(), 10u);
}

TEST(PerAddressTest, WrongResetTokensCountAgainstTheAddress) {
  Running running([](server::Settings& s) { s.failuresPerAddress = 3; });
  running.api.newAccount("al@example.org");
  ASSERT_EQ(running.api.request("POST", "/accounts/password/tokens", {}, "al@example.org").status, 200);
  auto tokens = resetTokensIn(running.data.path(), 1);
  ASSERT_EQ(tokens.size(), 1u);
  std::string token = tokens.begin()->first;
  // Takes the caller as a parameter because the same token is sent from two addresses below.
  auto reset = [](const Caller& api, const std::string& token) {
    return api.request("PUT", "/accounts/password/tokens", {},
                       "{\"password\":\"password2\",\"token\":\"" + token + "\"}");
  };
  Caller guesser = running.api.from("127.0.0.2");
  for (int n = 0; n < 3; ++n) expectAnswer(reset(guesser, "made-up"), 401, message::kBadResetToken);
  // The token is valid, but the address is already at its limit of 3. The refusal must also leave
  // the token unused, since the next line redeems it from elsewhere.
  expectAnswer(reset(guesser, token), 429, message::tooManyAttempts(15));
  EXPECT_EQ(reset(running.api, token).status, 200);
  // The new password works, so the reset was carried out and not just answered 200.
  EXPECT_EQ(running.api.login("al@example.org", "password2").status, 200);
}

// --- the bound on hashing

TEST(HashGateTest, AtMostSoManyAtOnceAndSoManyWaiting) {
  // Two turns and one place in line, so the fourth caller is the first to find no room.
  server::HashGate gate(2, 1);
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first && second);
  std::atomic<bool> thirdIn{false};
  // enter() blocks while both turns are taken, hence the thread. Its turn ends with the lambda's
  // scope, right after the result is noted.
  std::thread third([&] {
    auto turn = gate.enter();
    thirdIn = turn.has_value();
  });
  // Polls up to about five seconds (5000 times 1 ms) for the third caller to be in line. Going on
  // earlier would let the fourth call below take the waiting place and block instead of being
  // refused.
  for (int i = 0; i < 5000 && gate.waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(gate.waiting(), 1u);
  // Two hash and one waits: a fourth is turned away at once.
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(thirdIn);
  // Ending a turn lets the waiter in. The join then makes sure that thirdIn has been written
  // before it is read.
  first.reset();
  third.join();
  EXPECT_TRUE(thirdIn);
  // The third caller's turn ended with its thread, so only the second turn is left.
  EXPECT_EQ(gate.hashing(), 1u);
  second.reset();
  EXPECT_EQ(gate.hashing(), 0u);
}

TEST(HashGateTest, ManyCallersNeverHashMoreThanTheBoundAtOnce) {
  // Sixteen callers against 3 turns leave at most 13 waiting, which fits in the 16 places. So
  // nobody should be turned away, and the test sees only the bound on turns.
  server::HashGate gate(3, 16);
  std::atomic<int> inside{0}, most{0}, turnedAway{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto turn = gate.enter();
        if (!turn) {
          ++turnedAway;
          continue;
        }
        int now = ++inside;
        // Raises most to now unless it is already as high. A failed exchange reloads seen with the
        // current value, so the loop tries again or stops: with now at 2 and another thread having
        // just stored 3, it ends and keeps 3.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
        // Holds the turn for a moment so that the callers overlap; without it they might pass one
        // by one and never test the bound.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Counted down while the turn is still held; it ends with the loop body just after. The
        // other way round, the next caller could count itself in first and make inside look like
        // 4.
        --inside;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_LE(most, 3);
  EXPECT_EQ(turnedAway, 0);
}

// Over HTTPS, with real hashes: logins sent together past one hash at a time
// and one waiter are turned away with 503 until the gate has room again.
TEST(HashBoundTest, LoginsPastTheBoundGet503WithRetryAfter) {
  // One login hashes and one waits, so of eight sent together up to six find no room. How many do
  // depends on timing, so the test asks for at least one.
  Running running([](server::Settings& s) {
    s.hashCost = server::HashCost::interactive;
    s.hashesAtOnce = 1;
    s.hashWaiters = 1;
  });
  running.api.newAccount("al@example.org", "password1");
  int busy = 0;
  // Rounds until one shows it, so that a slow machine cannot hide it.
  for (int round = 0; round < 20 && busy == 0; ++round) {
    std::vector<Answer> answers(8);
    std::vector<std::thread> callers;
    for (std::size_t n = 0; n < answers.size(); ++n) {
      callers.emplace_back([&, n] {
        answers[n] = running.api.from("127.0.3." + std::to_string(n + 1)).login("al@example.org", "password1");
      });
    }
    for (auto& caller : callers) caller.join();
    for (const Answer& answer : answers) {
      // Being turned away is the only failure allowed: the password is right each time, so a 401
      // or 429 would be an error.
      ASSERT_TRUE(answer.status == 200 || answer.status == 503) << answer.status << " " << answer.body;
      if (answer.status != 503) continue;
      ++busy;
      EXPECT_EQ(answer.body, message::kHashingBusy);
      EXPECT_EQ(answer.header("Retry-After"), "1");
    }
  }
  EXPECT_GT(busy, 0);
  // Once the rush is over the gate has room again, and the refused logins have not locked the
  // account.
  EXPECT_EQ(running.api.login("al@example.org", "password1").status, 200);
}

// The account requests with every turn of the gate taken and its line of
// waiters full: those that would hash are refused with 503, the others are
// answered as ever.
class FullHashGateTest : public ::testing::Test {
 protected:
  // Builds the service's context without HTTP, so that tests call the request functions directly
  // and can hold the very gate those functions use.
  void SetUp() override {
    ASSERT_TRUE(server::initSecrets().ok());
    auto opened = server::openSqliteStore(data.path() + "/vorly.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store = std::move(opened.value());
    mailer = server::outboxMailer(data.path(), "vorly@example.org");
    server::Settings settings = testSettings(data.path());
    // The smallest gate: one turn and one waiter are enough to fill it, and fill() relies on these
    // numbers.
    settings.hashesAtOnce = 1;
    settings.hashWaiters = 1;
    context = std::make_unique<server::Context>(*store, *mailer, attempts, server::serviceSettingsOf(settings));
  }

  // Takes the one turn and fills the line with a waiter until released.
  void fill() {
    // The turn must be taken before the thread starts; otherwise the thread could get it, finish
    // at once and leave the line empty.
    held = context->hashGate.enter();
    waiter = std::thread([this] { auto turn = context->hashGate.enter(); });
    // Returns only when the waiter is seen in line, for up to about five seconds. Until then a
    // request would wait for a turn instead of being refused.
    for (int i = 0; i < 5000 && context->hashGate.waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(context->hashGate.waiting(), 1u);
  }
  void release() {
    // The turn goes first, since the waiter gets in only when it is free; joining before that
    // would wait forever. A second call does no harm: held is then empty and the thread is no
    // longer joinable.
    held.reset();
    if (waiter.joinable()) waiter.join();
  }
  // Runs even when a test stopped at a failed ASSERT. Destroying a thread that was not joined
  // would end the whole test program.
  void TearDown() override { release(); }

  // Declared in order of dependence: context is built from store, mailer and attempts, and held is
  // a turn of context's gate. Destruction runs the other way, so each goes before what it was
  // built from.
  TempDir data;
  std::unique_ptr<server::Store> store;
  std::unique_ptr<server::Mailer> mailer;
  server::MemoryAttemptCounters attempts;
  std::unique_ptr<server::Context> context;
  std::optional<server::HashGate::Turn> held;
  std::thread waiter;
};

TEST_F(FullHashGateTest, RequestsThatHashGet503AndTheOthersTheirAnswer) {
  // The last argument stands for the client's address. It is the same in all three helpers.
  auto loginAs = [&](const std::string& email, const std::string& password) {
    return server::login(*context, credentials(email, password), "a");
  };
  auto registerAs = [&](const std::string& email) {
    return server::registerAccount(*context, credentials(email, "password1"), "a");
  };
  auto reset = [&](const std::string& token) {
    return server::resetPassword(*context, "{\"password\":\"password2\",\"token\":\"" + token + "\"}", "a");
  };
  server::Reply registered = registerAs("al@example.org");
  ASSERT_EQ(registered.status, 200);
  // Put together by hand, since no HTTP layer turns the token into a session here. The reply to a
  // registration carries the token as its body, and the session holds its hash.
  server::Session session{store->accountByEmail("al@example.org").value()->id,
                          server::tokenHash(registered.body)};
  std::string resetToken = server::newToken();
  // Stored directly by its hash, so that the test knows a valid token without reading a mail.
  ASSERT_TRUE(store->addResetToken(session.account, server::tokenHash(resetToken), 4102444800).ok());
  // Everything above that hashes had to come first; from here on it would be refused.
  fill();
  struct Case {
    std::string name;
    std::function<server::Reply()> request;
    int status;
  };
  // A 503 marks the requests that reach the hashing. The others are settled before it: a taken
  // address gives 409, a made-up token 401, and a reset request needs no password hash at all.
  const Case cases[] = {
      {"login", [&] { return loginAs("al@example.org", "password1"); }, 503},
      {"login, wrong password", [&] { return loginAs("al@example.org", "password9"); }, 503},
      // An unknown address is checked against a dummy hash: as much work.
      {"login, unknown email", [&] { return loginAs("nobody@example.org", "password1"); }, 503},
      {"registration", [&] { return registerAs("bo@example.org"); }, 503},
      {"registration, address taken", [&] { return registerAs("al@example.org"); }, 409},
      {"password change",
       [&] {
         return server::changePassword(*context, session,
                                       "{\"currentPassword\":\"password1\",\"password\":\"password2\"}", "a");
       },
       503},
      {"reset, made-up token", [&] { return reset("made-up"); }, 401},
      {"reset, valid token", [&] { return reset(resetToken); }, 503},
      {"reset request", [&] { return server::requestPasswordReset(*context, "al@example.org", "a"); }, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::Reply reply = c.request();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The checks below concern only refusals by the gate; the other replies have been judged by
    // their status.
    if (c.status != 503) continue;
    EXPECT_EQ(reply.body, message::kHashingBusy);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0], std::make_pair(std::string("Retry-After"), std::string("1")));
  }
  release();
  // The same token that got 503 above is accepted now, so the refusal did not use it up. The login
  // after it shows that the new password was stored.
  EXPECT_EQ(reset(resetToken).status, 200);
  EXPECT_EQ(loginAs("al@example.org", "password2").status, 200);
}

// With both limits at 1, a single attempt wrongly counted during the busy time would show at once
// as a 429 after the release.
TEST_F(FullHashGateTest, AttemptsTheServiceWasTooBusyForCountNothing) {
  server::Settings settings = testSettings(data.path());
  settings.hashesAtOnce = 1;
  settings.hashWaiters = 1;
  settings.registrationsPerAddress = 1;
  settings.failuresPerPair = 1;
  // Replaces the context from SetUp to bring in the lower limits. It keeps the same store, mailer
  // and counters.
  context = std::make_unique<server::Context>(*store, *mailer, attempts, server::serviceSettingsOf(settings));
  // Registered from \"b\", so that \"a\" still has its one registration to spend.
  ASSERT_EQ(server::registerAccount(*context, credentials("al@example.org", "password1"), "b").status, 200);
  fill();
  EXPECT_EQ(server::registerAccount(*context, credentials("bo@example.org", "password1"), "a").status, 503);
  EXPECT_EQ(server::login(*context, credentials("al@example.org", "wrong-password"), "a").status, 503);
  release();
  // The first registration from \"a\" that counts. Had the one answered 503 been counted, the
  // limit of 1 would refuse this.
  EXPECT_EQ(server::registerAccount(*context, credentials("bo@example.org", "password1"), "a").status, 200);
  // The pair's first counted failure, hence 401. It fills the limit of 1, so the next login gets
  // 429 even with the right password.
  EXPECT_EQ(server::login(*context, credentials("al@example.org", "wrong-password"), "a").status, 401);
  EXPECT_EQ(server::login(*context, credentials("al@example.org", "password1"), "a").status, 429);
}

// --- registration closed

TEST(ClosedRegistrationTest, RegistrationIsRefusedAndAddedAccountsLogIn) {
  TempDir data;
  // The password is piped in with spaces around it, to show below that add-account trims it. The
  // process must have ended before the service opens the same directory.
  ServerProcess added({"add-account", "carol@example.org", "--data", data.path()}, {},
                      "  carol's password \n");
  ASSERT_EQ(added.wait(), 0) << added.err;
  EXPECT_EQ(added.out, "Made the account carol@example.org.\n");
  EXPECT_EQ(added.err, "");

  server::Settings settings = testSettings(data.path());
  settings.registrationOpen = false;
  InProcessService service(settings);
  Caller api = service.caller();
  // A body that is not JSON gets the same 403, which shows that closed registration is decided
  // before the body is read.
  for (const std::string& body : {credentials("new@example.org", "password1"), std::string("not json")}) {
    SCOPED_TRACE(body);
    expectAnswer(api.request("POST", "/accounts", {}, body), 403, message::kRegistrationClosed);
  }
  // The password as the client sends it: trimmed.
  Answer login = api.login("carol@example.org", "carol's password");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(api.list(login.body).status, 200);
  // add-account made no session of its own.
  EXPECT_EQ(api.withToken(login.body, "DELETE", "/tokens/others").status, 200);
}

// Status 1 is for a request that was understood but refused, 2 for a command line that is wrong in
// itself. In each case the reason goes to the error stream and the output stays empty.
TEST(AddAccountTest, RefusalsSayWhyWithTheirStatus) {
  TempDir data;
  ServerProcess first({"add-account", "carol@example.org", "--data", data.path()}, {}, "password1\n");
  ASSERT_EQ(first.wait(), 0) << first.err;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
    int status;
  };
  // CAROL differs from the account made above only in case and counts as the same address. Empty
  // input is treated as a password that is too short. dan can appear several times because none of
  // these runs makes the account.
  const Case cases[] = {
      {{"add-account", "CAROL@example.org", "--data", data.path()}, "password2\n",
       "vorly-server: an account with the address CAROL@example.org exists already\n", 1},
      {{"add-account", "dan@example.org", "--data", data.path()}, "short\n",
       "vorly-server: the password must be at least 8 characters long\n", 1},
      {{"add-account", "dan@example.org", "--data", data.path()}, "",
       "vorly-server: the password must be at least 8 characters long\n", 1},
      {{"add-account", "no-at-sign", "--data", data.path()}, "password1\n",
       "vorly-server: \"no-at-sign\" is not a valid email address\n", 1},
      {{"add-account"}, "password1\n",
       "vorly-server: add-account wants an email address: vorly-server add-account EMAIL [options]\n", 2},
      {{"add-account", "--data", data.path()}, "password1\n",
       "vorly-server: add-account wants an email address: vorly-server add-account EMAIL [options]\n", 2},
      {{"add-account", "dan@example.org", "--bogus"}, "password1\n",
       "vorly-server: unknown option \"--bogus\"\n", 2},
  };
  for (const Case& c : cases) {
    // The run without an email has just one argument, so args[1] may be read only after checking
    // the size.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    ServerProcess run(c.args, {}, c.input);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(AddAccountTest, OnATerminalThePasswordIsNotEchoed) {
  TempDir data;
  std::vector<std::string> argv = {testing_support::vorlyServerBinary(), "add-account", "carol@example.org",
                                   "--data", data.path()};
  for (std::string& option : server_testing::storeOptionsFor(data.path())) argv.push_back(std::move(option));
  // Runs the program on a terminal instead of a pipe, since only there does it prompt and does
  // echo matter. The password is typed when the prompt shows up.
  testing_support::TerminalResult run = testing_support::runOnTerminal(
      {.argv = argv,
       .answers = {{"Password for carol@example.org: ", "typed secret", true}}});
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.status, 0);
  // The transcript holds what the terminal showed, so an echoed password would be found in it.
  EXPECT_EQ(run.transcript.find("typed secret"), std::string::npos) << run.transcript;
  EXPECT_NE(run.transcript.find("Made the account carol@example.org."), std::string::npos) << run.transcript;
  // The program must turn echo on again before it ends, or the user's shell would stay blind to
  // typing.
  EXPECT_TRUE(run.echoAtEnd);
  InProcessService service(testSettings(data.path()));
  // Proves that the hidden input arrived whole: the account has exactly the password that was
  // typed.
  EXPECT_EQ(service.caller().login("carol@example.org", "typed secret").status, 200);
}

// --- a full disk

TEST(FullDiskTest, UploadsWaitForRoomWhileReadsDeletesAndSessionsGoOn) {
  // Set up before the service, so that it is in place when the store opens its files, and outlives
  // the service at the end.
  DiskBudgetVfs disk;
  TempDir data;
  InProcessService service(testSettings(data.path()));
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
  ASSERT_EQ(api.add(token, "kept", "~/kept", std::string(3000, 'k')).status, 200);
  ASSERT_EQ(api.add(token, "spare", "~/spare", "to be removed").status, 200);

  // The budget is what the files take up now, so nothing can grow from here on.
  disk.limitTo(DiskBudgetVfs::used(data.path()));
  expectAnswer(api.add(token, "new", "~/new", "n"), 507, message::kNoRoom);
  expectAnswer(api.push(token, "kept", "changed"), 507, message::kNoRoom);
  expectAnswer(api.registerAccount("bo@example.org", "password1"), 507, message::kNoRoom);
  // Shows that the disk really refused writes and that the 507 answers above did not come from a
  // quota.
  EXPECT_GT(disk.refused(), 0);
  // What is stored can be read, and the owner can log in and out and make room.
  EXPECT_EQ(api.fetch(token, "kept").body, std::string(3000, 'k'));
  EXPECT_EQ(api.list(token).status, 200);
  // A login has to store a session, so this is a write that must succeed although uploads are
  // refused.
  Answer login = api.login("al@example.org", "password1");
  ASSERT_EQ(login.status, 200);
  // Ends the session just made, by its own token. The first token stays valid and is used for the
  // rest of the test.
  EXPECT_EQ(api.withToken(login.body, "DELETE", "/tokens").status, 200);
  EXPECT_EQ(api.remove(token, "spare").status, 200);
  EXPECT_EQ(api.fetch(token, "spare").status, 404);
  // Room made by the store's reserve stays for such changes, not uploads.
  expectAnswer(api.add(token, "new", "~/new", "n"), 507, message::kNoRoom);

  // The same service goes on without a restart: the requests refused before now succeed.
  disk.unlimited();
  EXPECT_EQ(api.add(token, "new", "~/new", "n").status, 200);
  EXPECT_EQ(api.push(token, "kept", "changed").status, 200);
  EXPECT_EQ(api.registerAccount("bo@example.org", "password1").status, 200);
  EXPECT_EQ(api.fetch(token, "kept").body, "changed");
  EXPECT_EQ(api.fetch(token, "new").body, "n");
}

TEST(FullDiskTest, NothingStoredIsLostAcrossARestart) {
  DiskBudgetVfs disk;
  TempDir data;
  std::string token;
  {
    // The inner block ends this service before the second one opens the same directory.
    InProcessService service(testSettings(data.path()));
    Caller api = service.caller();
    token = api.newAccount("al@example.org");
    ASSERT_EQ(api.add(token, "kept", "~/kept", "content").status, 200);
    disk.limitTo(DiskBudgetVfs::used(data.path()));
    for (int i = 0; i < 5; ++i) {
      // Each upload uses a new key, so that any one of them left behind would show up as an extra
      // entry in the list below.
      EXPECT_EQ(api.add(token, testing_support::numbered("k", i), "~/k", std::string(5000, 'x')).status, 507);
    }
  }
  disk.unlimited();
  InProcessService again(testSettings(data.path()));
  Caller api = again.caller();
  // The token from before the restart still works, so the session was kept as well as the file.
  EXPECT_EQ(api.fetch(token, "kept").body, "content");
  Answer list = api.list(token);
  // rfind with position 0 looks only at the start of the body, so a result of 0 means that the
  // list begins with this entry.
  EXPECT_EQ(list.body.rfind("[{\"key\":\"kept\",\"defaultPath\":\"~/kept\",", 0), 0u) << list.body;
  // Two entries would be joined by this text. Its absence means that the list holds just the one
  // file.
  EXPECT_EQ(list.body.find("},{"), std::string::npos) << list.body;
}

// --- quotas

TEST(QuotaTest, FilesAndBytesPerAccountAreCapped) {
  Running running([](server::Settings& s) {
    s.maxFiles = 2;
    s.maxAccountBytes = 10;
    s.keepVersions = 1;  // only the current content counts here
  });
  const Caller& api = running.api;
  std::string token = api.newAccount("al@example.org");
  std::string other = api.newAccount("bo@example.org");
  struct Step {
    std::string name;
    std::function<Answer()> request;
    int status;
    std::string body;
  };
  const std::string tooManyFiles = message::tooManyFiles(2);
  const std::string tooManyBytes = message::tooManyBytes(10);
  // The steps build on each other. Two files of 4 bytes make 8; pushing a to 6 makes 10, which is
  // still allowed, and 7 would make 11. Without b, 6 are left, so a new file of 5 is refused and
  // one of 4 fits. At the limit of two files, adding an existing key still gets 409, not 507.
  const Step steps[] = {
      {"first file", [&] { return api.add(token, "a", "~/a", "aaaa"); }, 200, ""},
      {"second file", [&] { return api.add(token, "b", "~/b", "bbbb"); }, 200, ""},
      {"third file", [&] { return api.add(token, "c", "~/c", "c"); }, 507, tooManyFiles},
      {"an existing key", [&] { return api.add(token, "a", "~/a", "a"); }, 409, message::kFileExists},
      {"push up to the bytes", [&] { return api.push(token, "a", "aaaaaa"); }, 200, ""},
      {"push past the bytes", [&] { return api.push(token, "a", "aaaaaaa"); }, 507, tooManyBytes},
      {"the content kept", [&] { return api.fetch(token, "a"); }, 200, "aaaaaa"},
      {"another account", [&] { return api.add(other, "c", "~/c", "cccccccccc"); }, 200, ""},
      {"remove one", [&] { return api.remove(token, "b"); }, 200, ""},
      {"a file past the bytes", [&] { return api.add(token, "c", "~/c", "ccccc"); }, 507, tooManyBytes},
      {"a file within them", [&] { return api.add(token, "c", "~/c", "cccc"); }, 200, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    expectAnswer(step.request(), step.status, step.body);
  }
}

TEST(QuotaTest, KeptVersionsCountAgainstTheBytes) {
  Running running([](server::Settings& s) {
    s.maxAccountBytes = 10;
    // The current content and one version before it, both counted toward the 10 bytes.
    s.keepVersions = 2;
  });
  const Caller& api = running.api;
  std::string token = api.newAccount("al@example.org");
  const std::string tooManyBytes = message::tooManyBytes(10);
  expectAnswer(api.add(token, "a", "~/a", "aaaa"), 200, "");
  // 4 kept + 6 current fit; 4 kept + 7 do not.
  expectAnswer(api.push(token, "a", "aaaaaaa"), 507, tooManyBytes);
  expectAnswer(api.push(token, "a", "aaaaaa"), 200, "");
  // Each push drops the oldest version: 6 kept + 4 fit, then 4 kept + 7 do not.
  expectAnswer(api.push(token, "a", "bbbb"), 200, "");
  expectAnswer(api.push(token, "a", "bbbbbbb"), 507, tooManyBytes);
  // The refused push left bbbb as the current content. It becomes the kept version now: 4 + 6 is
  // 10 and just fits.
  expectAnswer(api.push(token, "a", "bbbbbb"), 200, "");
}

// The wording changes with the number: one file is singular, an even GiB is written in that unit,
// and 1500, which is no whole number of a larger unit, is written in bytes.
TEST(QuotaTest, TheSentencesNameTheLimits) {
  EXPECT_EQ(message::tooManyFiles(10000),
            "This account may hold at most 10000 files. Please remove one with 'vorly rm' first.");
  EXPECT_EQ(message::tooManyFiles(1),
            "This account may hold at most 1 file. Please remove one with 'vorly rm' first.");
  EXPECT_EQ(message::tooManyBytes(1024ull * 1024 * 1024),
            "This account may hold at most 1 GiB of files. Please remove some with 'vorly rm' first.");
  EXPECT_EQ(message::tooManyBytes(1500),
            "This account may hold at most 1500 bytes of files. Please remove some with 'vorly rm' first.");
}

TEST(SessionCapTest, ALoginPastTheCapEndsTheOldestSession) {
  Running running([](server::Settings& s) { s.maxSessions = 3; });
  const Caller& api = running.api;
  // Registering starts a session too, so the first token counts toward the cap of 3.
  std::vector<std::string> tokens = {api.newAccount("al@example.org", "password1")};
  for (int n = 0; n < 4; ++n) tokens.push_back(api.login("al@example.org", "password1").body);
  // Five sessions were started; the three newest live.
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    SCOPED_TRACE(n);
    // The tokens are in order of age. Of five, the fourth login's start ended number 0 and the
    // fifth's number 1, so 2 to 4 are left.
    EXPECT_EQ(api.list(tokens[n]).status, n < 2 ? 401 : 200);
  }
  // Another account's sessions are its own.
  std::string other = api.newAccount("bo@example.org");
  EXPECT_EQ(api.list(other).status, 200);
  // tokens[2] is al's oldest living session, the first that would go if bo's new one counted
  // toward al's cap.
  EXPECT_EQ(api.list(tokens[2]).status, 200);
}

}  // namespace
