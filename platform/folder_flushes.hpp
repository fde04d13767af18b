// Folders flushed to disk after files were renamed into them, so that the
// renames survive a crash: one at once (flushFolder), or each of many once,
// after every file written into it (FolderFlushes).
#pragma once

#include <set>
#include <string>

// fsyncs the folder. Best effort: some file systems refuse, and the rename
// that it follows has happened anyway.
void flushFolder(const std::string& folder);

// Folders to flush once each, after every file replaced in them: a run that
// writes many files fsyncs each folder once instead of once per file. Until
// flush(), a crash may undo a rename into them (the file's content is on
// disk already), so nothing that counts on the renames may be written
// before it. Whatever is left is flushed when it goes.
class FolderFlushes {
 public:
  FolderFlushes() = default;
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;
  ~FolderFlushes() { flush(); }

  void add(const std::string& folder) { folders_.insert(folder); }
  // Flushes each folder added since the last flush, once.
  void flush();

 private:
  std::set<std::string> folders_;
};
