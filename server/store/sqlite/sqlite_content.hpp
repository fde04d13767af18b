// File content in the SQLite store's table `contents`, one row per version,
// moved between a spool and the database with incremental blob I/O a piece
// at a time, so that neither side ever holds it whole in memory.
#pragma once

#include <cstdint>

#include <sqlite3.h>

#include "platform/error.hpp"
#include "server/base/spool.hpp"
#include "server/store/store.hpp"

namespace server {

// A content row as adding it went: done with its id, or noRoom when the
// disk filled up on the way.
struct AddedContent {
  Outcome outcome = Outcome::done;
  std::int64_t id = 0;
};

// Adds a content row holding the spool's bytes.
Result<AddedContent> addContent(sqlite3* db, const Spool& content);

// Appends the `size` bytes of content row `id` to `into`.
Status readContent(sqlite3* db, std::int64_t id, std::int64_t size, Spool& into);

// Reads up to `capacity` bytes from `offset` of content row `id`, which
// holds `size` bytes, in a read of its own. Content rows never change and
// their ids are never used again, so the pieces of one content read so at
// different moments are all of it; a row removed meanwhile fails the read.
Result<std::size_t> readContentAt(sqlite3* db, std::int64_t id, std::int64_t size, std::uint64_t offset,
                                  char* buffer, std::size_t capacity);

}  // namespace server
