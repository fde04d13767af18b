// Where a tracked key stands, from the digests of its three sides.
#include <gtest/gtest.h>

#include "api/compare.hpp"

namespace {

using api::KeyState;

TEST(CompareTest, EachCombinationOfTheThreeSidesHasItsState) {
  const std::optional<std::string> none;
  // Single letters serve as digests because only their equality matters. The two flags are
  // separate from the digests: a local file without a digest is unreadableHere if it exists and
  // missingHere if it does not.
  struct Case {
    bool inAccount;
    std::optional<std::string> account;
    bool localExists;
    std::optional<std::string> local;
    // This tells which side moved: account "b", local "a" and last "a" give changedInAccount,
    // while the same pair without a last digest is only differs.
    std::optional<std::string> last;
    KeyState state;
  };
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
    SCOPED_TRACE(std::string(api::stateText(c.state)));
    // The values go in by position, and three share a type, so swapping them would still compile.
    api::KeyFacts facts{c.inAccount, c.account, c.localExists, c.local, c.last};
    EXPECT_EQ(api::compareKey(facts), c.state);
  }
}

}  // namespace
