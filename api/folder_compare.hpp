// Where one file of a tracked folder stands. Unlike a single key, a folder's
// file may appear or go on either side: a file that this machine synced and
// that is gone from one side was removed there; one that it never synced is
// new. Removing never wins over an edit: a file removed on one side and
// changed on the other comes back.
#pragma once

#include <string_view>

#include "api/compare.hpp"

namespace api {

enum class FolderFileState {
  upToDate,
  newHere,                      // add it to the account
  newInAccount,                 // pull it
  changedHere,                  // push it
  changedInAccount,             // pull it
  changedOnBoth,                // conflict
  differs,                      // conflict: both there, no last sync known
  readdedInAccount,             // conflict: the account's file was removed and added again since
  modeChangedInAccount,         // the account's permission bits set here
  removedHere,                  // remove it from the account
  removedInAccount,             // remove it here, a copy kept in the backups
  removedHereChangedInAccount,  // pull it back
  removedInAccountChangedHere,  // add it again
  unreadableHere,
  goneFromBoth,  // nothing to do but forget the record
};

// Pure: the state of one file of a folder from the same facts as a key's.
inline FolderFileState compareFolderFile(const KeyFacts& facts) {
  if (!facts.inAccount) {
    if (!facts.localExists) return FolderFileState::goneFromBoth;
    if (!facts.localSha256) return FolderFileState::unreadableHere;
    if (!facts.lastSynced) return FolderFileState::newHere;
    return facts.localSha256 == facts.lastSynced ? FolderFileState::removedInAccount
                                                 : FolderFileState::removedInAccountChangedHere;
  }
  if (!facts.localExists) {
    // Removed here, but the account's file is another one by now.
    if (!facts.lastSynced || facts.readded()) return FolderFileState::newInAccount;
    return facts.accountSha256 == facts.lastSynced ? FolderFileState::removedHere
                                                   : FolderFileState::removedHereChangedInAccount;
  }
  switch (compareKey(facts)) {
    case KeyState::upToDate: return FolderFileState::upToDate;
    case KeyState::changedHere:
    case KeyState::modeChangedHere: return FolderFileState::changedHere;  // sent again with its bits
    case KeyState::modeChangedInAccount: return FolderFileState::modeChangedInAccount;
    case KeyState::readdedInAccount: return FolderFileState::readdedInAccount;
    case KeyState::changedInAccount: return FolderFileState::changedInAccount;
    case KeyState::changedOnBoth: return FolderFileState::changedOnBoth;
    case KeyState::differs: return FolderFileState::differs;
    case KeyState::unreadableHere: return FolderFileState::unreadableHere;
    case KeyState::missingHere:
    case KeyState::goneFromAccount: break;  // handled above
  }
  return FolderFileState::unreadableHere;
}

// The name of each state in status --json.
inline std::string_view folderStateName(FolderFileState state) {
  switch (state) {
    case FolderFileState::upToDate: return "upToDate";
    case FolderFileState::newHere: return "newHere";
    case FolderFileState::newInAccount: return "newInAccount";
    case FolderFileState::changedHere: return "changedHere";
    case FolderFileState::changedInAccount: return "changedInAccount";
    case FolderFileState::changedOnBoth: return "changedOnBoth";
    case FolderFileState::differs: return "differs";
    case FolderFileState::readdedInAccount: return "readdedInAccount";
    case FolderFileState::modeChangedInAccount: return "modeChangedInAccount";
    case FolderFileState::removedHere: return "removedHere";
    case FolderFileState::removedInAccount: return "removedInAccount";
    case FolderFileState::removedHereChangedInAccount: return "removedHereChangedInAccount";
    case FolderFileState::removedInAccountChangedHere: return "removedInAccountChangedHere";
    case FolderFileState::unreadableHere: return "unreadableHere";
    case FolderFileState::goneFromBoth: return "gone";
  }
  return "";
}

// The words of status for each state.
inline std::string_view folderStateText(FolderFileState state) {
  switch (state) {
    case FolderFileState::upToDate: return "up to date";
    case FolderFileState::newHere: return "new here";
    case FolderFileState::newInAccount: return "new in account";
    case FolderFileState::changedHere: return "changed here";
    case FolderFileState::changedInAccount: return "changed in account";
    case FolderFileState::changedOnBoth: return "changed on both";
    case FolderFileState::differs: return "differs";
    case FolderFileState::readdedInAccount: return "re-added in account";
    case FolderFileState::modeChangedInAccount: return "mode changed in account";
    case FolderFileState::removedHere: return "removed here";
    case FolderFileState::removedInAccount: return "removed in account";
    case FolderFileState::removedHereChangedInAccount: return "removed here, changed in account";
    case FolderFileState::removedInAccountChangedHere: return "removed in account, changed here";
    case FolderFileState::unreadableHere: return "unreadable here";
    case FolderFileState::goneFromBoth: return "gone";
  }
  return "";
}

}  // namespace api
