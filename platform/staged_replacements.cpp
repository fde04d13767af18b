#include "platform/staged_replacements.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace {

// A quarter of the descriptors this process may open at most, so that the
// run's other files and its connection always find one.
std::size_t descriptorShare(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(limit.rlim_cur / 4));
  return std::max<std::size_t>(wanted, 1);
}

}  // namespace

StagedReplacements::StagedReplacements(FolderFlushes& folders, std::size_t maxOpen, std::uint64_t maxBytes)
    : folders_(folders), maxOpen_(descriptorShare(maxOpen)), maxBytes_(maxBytes) {}

void StagedReplacements::add(ReplacementFile file, std::uint64_t bytes, MayReplace mayReplace, Done done) {
  file.startWriteback();
  staged_.push_back(Staged{std::move(file), std::move(mayReplace), std::move(done), true, Status::success()});
  ++open_;
  bytes_ += bytes;
  if (bytes_ >= maxBytes_) return place();
  // Bounded descriptors: the open ones go to disk now, and wait closed.
  if (open_ >= maxOpen_) flushOpen();
}

void StagedReplacements::flushOpen() {
  for (Staged& staged : staged_) {
    if (!staged.open) continue;
    staged.open = false;
    staged.failure = staged.file.flush();
  }
  open_ = 0;
}

void StagedReplacements::place() {
  if (staged_.empty()) return;
  // Every file's content on disk before any rename: a crash then leaves each
  // file old or new, never empty.
  flushOpen();
  std::vector<Placement> placements;
  placements.reserve(staged_.size());
  for (Staged& staged : staged_) {
    Placement placement = Placement::failed;
    if (staged.failure.ok()) {
      if (Status refused = staged.mayReplace(); !refused.ok()) {
        placement = Placement::leftAlone;
        staged.failure = refused;
      } else {
        bool newcomerKept = false;
        staged.failure = staged.file.commit(&folders_, &newcomerKept);
        placement = staged.failure.ok() ? Placement::placed
                    : newcomerKept      ? Placement::leftAlone
                                        : Placement::failed;
      }
    }
    placements.push_back(placement);
  }
  folders_.flush();
  std::vector<Staged> told = std::move(staged_);
  staged_.clear();
  open_ = 0;
  bytes_ = 0;
  for (std::size_t i = 0; i < told.size(); ++i) told[i].done(placements[i], told[i].failure);
}
