/*
 * Collects the names in whatever order readdir gives them and sorts them at the end; failure is
 * set only when opendir fails for a reason other than ENOENT.
 */
#include "platform/folder_names.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

FolderNames sortedNamesIn(const std::string& folder) {
  FolderNames listed;
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) {
    if (errno != ENOENT) listed.failure = errno;
    return listed;
  }
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") listed.names.push_back(std::move(name));
  }
  ::closedir(directory);
  std::sort(listed.names.begin(), listed.names.end());
  return listed;
}
