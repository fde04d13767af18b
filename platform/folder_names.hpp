// The names in one folder, sorted: for the places that list a folder they
// own (backups, content files) rather than walk a tree.
#pragma once

#include <string>
#include <vector>

struct FolderNames {
  std::vector<std::string> names;  // byte-wise order, without "." and ".."
  int failure = 0;                 // errno when the folder could not be read
};

// A folder that does not exist has no names and is no failure.
FolderNames sortedNamesIn(const std::string& folder);
