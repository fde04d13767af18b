// Where a tracked key stands: its local file, the account's copy and the
// content last synced, each named by its digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api {

enum class KeyState {
  upToDate,
  changedHere,
  changedInAccount,
  changedOnBoth,
  differs,  // local and account differ, and no last sync is known to tell which side changed
  missingHere,
  unreadableHere,
  goneFromAccount,
};

struct KeyFacts {
  bool inAccount = false;
  std::optional<std::string> accountSha256;
  bool localExists = false;
  std::optional<std::string> localSha256;  // nullopt with localExists: cannot be read
  std::optional<std::string> lastSynced;
};

// Pure: the state of the facts.
inline KeyState compareKey(const KeyFacts& facts) {
  if (!facts.inAccount) return KeyState::goneFromAccount;
  if (!facts.localExists) return KeyState::missingHere;
  if (!facts.localSha256) return KeyState::unreadableHere;
  if (facts.localSha256 == facts.accountSha256) return KeyState::upToDate;
  if (!facts.lastSynced) return KeyState::differs;
  bool changedHere = facts.localSha256 != facts.lastSynced;
  bool changedThere = facts.accountSha256 != facts.lastSynced;
  if (changedHere && changedThere) return KeyState::changedOnBoth;
  return changedHere ? KeyState::changedHere : KeyState::changedInAccount;
}

inline std::string_view stateText(KeyState state) {
  switch (state) {
    case KeyState::upToDate: return "up to date";
    case KeyState::changedHere: return "changed here";
    case KeyState::changedInAccount: return "changed in account";
    case KeyState::changedOnBoth: return "changed on both";
    case KeyState::differs: return "differs";
    case KeyState::missingHere: return "missing here";
    case KeyState::unreadableHere: return "unreadable here";
    case KeyState::goneFromAccount: return "gone from account";
  }
  return "";
}

}  // namespace api
