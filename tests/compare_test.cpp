// Where a tracked key stands, from the digests of its three sides.
#include <gtest/gtest.h>

#include "api/compare.hpp"

namespace {

using api::KeyState;

// Equal digests on both sides are up to date whatever was last synced. Otherwise the side that
// still equals the last synced digest counts as unchanged, and the other one as changed.
TEST(CompareTest, EachCombinationOfTheThreeSidesHasItsState) {
  const std::optional<std::string> none;
  struct Case {
    bool inAccount;
    std::optional<std::string> account;
    bool localExists;
    std::optional<std::string> local;
    std::optional<std::string> last;
    KeyState state;
  };
  // With account "b", local "a" and last "a" only the account changed; with "b", "c" and "a" both
  // sides did. Without a last digest neither can be told, hence differs. A local file that exists
  // but has no digest is unreadable, not missing.
  const Case cases[] = {
      {true, "a", true, "a", "a", KeyState::upToDate},
      {true, "a", true, "a", "old", KeyState::upToDate},  // both sides made the same change
      {true, "a", true, "a", none, KeyState::upToDate},
      {true, "a", true, "b", "a", KeyState::changedHere},
      {true, "b", true, "a", "a", KeyState::changedInAccount},
      {true, "b", true, "c", "a", KeyState::changedOnBoth},
      {true, "b", true, "a", none, KeyState::differs},
      {true, "a", false, none, "a", KeyState::missingHere},
      {true, "a", true, none, "a", KeyState::unreadableHere},
      {false, none, true, "a", "a", KeyState::goneFromAccount},
      {false, none, false, none, none, KeyState::goneFromAccount},
  };
  for (const Case& c : cases) {
    // Rows that expect the same state share this trace.
    SCOPED_TRACE(std::string(api::stateText(c.state)));
    api::KeyFacts facts;
    facts.inAccount = c.inAccount;
    facts.accountSha256 = c.account;
    facts.localExists = c.localExists;
    facts.localSha256 = c.local;
    facts.lastSynced = c.last;
    EXPECT_EQ(api::compareKey(facts), c.state);
  }
}

// A key removed and added again in the account is another file: the content
// last synced says nothing of it.
TEST(CompareTest, AnotherFileUnderTheKeyIsAConflictWhenBothSidesHoldContent) {
  // Identities matter only when both are known, they differ, and the contents differ as well:
  // "new" against "a" with identities 2 and 1 is readded, while "a" against "a" with the same
  // identities stays up to date.
  const std::optional<std::string> none;
  struct Case {
    std::string account, local;
    std::optional<std::string> accountId, lastId;
    KeyState state;
  };
  const Case cases[] = {
      {"new", "a", "2", "1", KeyState::readdedInAccount},  // local as last synced: still not to be replaced
      {"new", "b", "2", "1", KeyState::readdedInAccount},
      {"a", "a", "2", "1", KeyState::upToDate},
      {"new", "a", "1", "1", KeyState::changedInAccount},
      {"new", "a", "2", none, KeyState::changedInAccount},  // a record from before identities
      {"new", "a", none, "1", KeyState::changedInAccount},  // a service that does not say
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + " " + c.local + " " + c.accountId.value_or("-") + " " + c.lastId.value_or("-"));
    api::KeyFacts facts;
    facts.inAccount = facts.localExists = true;
    facts.accountSha256 = c.account;
    facts.localSha256 = c.local;
    // The same for all rows, so in the first one the local side is unchanged; only the differing
    // identities keep it from being changedInAccount, as the fourth row shows.
    facts.lastSynced = "a";
    facts.accountGeneration = c.accountId;
    facts.lastGeneration = c.lastId;
    EXPECT_EQ(api::compareKey(facts), c.state);
  }
}

TEST(CompareTest, SameContentWithOtherPermissionBitsSaysWhichSideChangedThem) {
  const std::optional<unsigned> none;
  struct Case {
    std::optional<unsigned> local, account, last;
    KeyState state;
  };
  // The bits follow the rule of the digests: the side that differs from the last synced bits
  // changed them, and the same change on both sides is up to date. When the last or the account's
  // bits are unknown, a difference is not reported.
  const Case cases[] = {
      {0600, 0644, 0644, KeyState::modeChangedHere},
      {0644, 0600, 0644, KeyState::modeChangedInAccount},
      {0600, 0640, 0644, KeyState::changedOnBoth},
      {0600, 0600, 0644, KeyState::upToDate},
      {0600, 0644, none, KeyState::upToDate},
      {0600, none, 0644, KeyState::upToDate},  // a service that keeps no bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(api::stateText(c.state)));
    api::KeyFacts facts;
    facts.inAccount = facts.localExists = true;
    // Equal digests all round leave the permission bits as the only possible difference.
    facts.accountSha256 = facts.localSha256 = facts.lastSynced = "a";
    facts.localMode = c.local;
    facts.accountMode = c.account;
    facts.lastMode = c.last;
    EXPECT_EQ(api::compareKey(facts), c.state);
  }
}

}  // namespace
