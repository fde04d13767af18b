// Where a tracked key stands: its local file, the account's copy and the
// content last synced, each named by its digest, with their permission bits
// and the identity of the account's file.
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
  differs,           // local and account differ, and no last sync is known to tell which side changed
  readdedInAccount,  // the account's file was removed and added again since the last sync here
  modeChangedHere,   // same content; the permission bits changed here
  modeChangedInAccount,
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
  // Permission bits, each when known.
  std::optional<unsigned> localMode, accountMode, lastMode;
  // The account's file now and at the last sync, each when the service said.
  std::optional<std::string> accountGeneration, lastGeneration;

  // Whether the account's file is another one than the one last synced.
  bool readded() const {
    return lastGeneration && accountGeneration && *lastGeneration != *accountGeneration;
  }
};

// Pure: the state of two sides whose content agrees, by their bits.
inline KeyState compareModes(const KeyFacts& facts) {
  if (!facts.localMode || !facts.accountMode || *facts.localMode == *facts.accountMode)
    return KeyState::upToDate;
  // Without a record of the bits last synced, neither side can be said to have changed them.
  if (!facts.lastMode || facts.readded()) return KeyState::upToDate;
  bool changedHere = *facts.localMode != *facts.lastMode;
  bool changedThere = *facts.accountMode != *facts.lastMode;
  if (changedHere && changedThere) return KeyState::changedOnBoth;
  return changedHere ? KeyState::modeChangedHere : KeyState::modeChangedInAccount;
}

// Pure: the state of the facts.
inline KeyState compareKey(const KeyFacts& facts) {
  if (!facts.inAccount) return KeyState::goneFromAccount;
  if (!facts.localExists) return KeyState::missingHere;
  if (!facts.localSha256) return KeyState::unreadableHere;
  if (facts.localSha256 == facts.accountSha256) return compareModes(facts);
  // The content last synced is no longer in the account: both sides hold content of their own.
  if (facts.readded()) return KeyState::readdedInAccount;
  if (!facts.lastSynced) return KeyState::differs;
  bool changedHere = facts.localSha256 != facts.lastSynced;
  bool changedThere = facts.accountSha256 != facts.lastSynced;
  if (changedHere && changedThere) return KeyState::changedOnBoth;
  return changedHere ? KeyState::changedHere : KeyState::changedInAccount;
}

// The state's name in the JSON of status --json.
inline std::string_view stateName(KeyState state) {
  switch (state) {
    case KeyState::upToDate: return "upToDate";
    case KeyState::changedHere: return "changedHere";
    case KeyState::changedInAccount: return "changedInAccount";
    case KeyState::changedOnBoth: return "changedOnBoth";
    case KeyState::differs: return "differs";
    case KeyState::readdedInAccount: return "readdedInAccount";
    case KeyState::modeChangedHere: return "modeChangedHere";
    case KeyState::modeChangedInAccount: return "modeChangedInAccount";
    case KeyState::missingHere: return "missingHere";
    case KeyState::unreadableHere: return "unreadableHere";
    case KeyState::goneFromAccount: return "goneFromAccount";
  }
  return "";
}

inline std::string_view stateText(KeyState state) {
  switch (state) {
    case KeyState::upToDate: return "up to date";
    case KeyState::changedHere: return "changed here";
    case KeyState::changedInAccount: return "changed in account";
    case KeyState::changedOnBoth: return "changed on both";
    case KeyState::differs: return "differs";
    case KeyState::readdedInAccount: return "re-added in account";
    case KeyState::modeChangedHere: return "mode changed here";
    case KeyState::modeChangedInAccount: return "mode changed in account";
    case KeyState::missingHere: return "missing here";
    case KeyState::unreadableHere: return "unreadable here";
    case KeyState::goneFromAccount: return "gone from account";
  }
  return "";
}

}  // namespace api
