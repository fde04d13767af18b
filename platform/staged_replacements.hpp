// Files replaced together: each new file is written beside its place when
// its content arrives, and all are put in place at once later, flushed to
// disk in one pass, then renamed, then each folder flushed once. The disk
// then commits many files together instead of one after another, and every
// replacement is still whole or not made: a file is renamed only once its
// content is on disk, and what counts on the renames waits for the folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/error.hpp"
#include "platform/folder_flushes.hpp"
#include "platform/local_files.hpp"

// What became of a staged replacement.
enum class Placement {
  placed,
  leftAlone,  // the file there changed after it was looked at, and is kept
  failed,
};

class StagedReplacements {
 public:
  // Asked just before the rename: whether the file there may still be
  // replaced. An error leaves it alone.
  using MayReplace = std::function<Status()>;
  // Told once the replacement is placed (its folder flushed) or not made.
  using Done = std::function<void(Placement, const Status&)>;

  // At most `maxOpen` new files stay open, and no more than a quarter of
  // the descriptors the process may have (the rest are flushed and closed
  // early); once `maxBytes` wait, all are placed.
  StagedReplacements(FolderFlushes& folders, std::size_t maxOpen = 128, std::uint64_t maxBytes = 64ull << 20);
  StagedReplacements(const StagedReplacements&) = delete;
  StagedReplacements& operator=(const StagedReplacements&) = delete;
  // Whatever is left is placed.
  ~StagedReplacements() { place(); }

  // Takes a replacement whose content is written whole, `bytes` long. A file
  // that was missing when `file` was created is never put over one that
  // appeared since.
  void add(ReplacementFile file, std::uint64_t bytes, MayReplace mayReplace, Done done);
  // Puts every one in place and flushes the folders, then tells each, in
  // the order they were added.
  void place();

 private:
  struct Staged {
    ReplacementFile file;
    MayReplace mayReplace;
    Done done;
    bool open = true;
    Status failure;
  };
  void flushOpen();

  FolderFlushes& folders_;
  std::size_t maxOpen_;
  std::uint64_t maxBytes_;
  std::vector<Staged> staged_;
  std::size_t open_ = 0;
  std::uint64_t bytes_ = 0;
};
