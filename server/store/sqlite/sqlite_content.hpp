// File content in the SQLite store's table `contents`, one row per version,
// moved between a spool and the database with incremental blob I/O a piece
// at a time, so that neither side ever holds it whole in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// Adds a content row holding the spool's bytes, or, when `file` is given,
// naming the content file that holds them (see sqlite_content_files.hpp).
Result<AddedContent> addContent(sqlite3* db, const Spool& content, const std::optional<std::string>& file);

// Appends the `size` bytes of content row `id` to `into`.
Status readContent(sqlite3* db, std::int64_t id, std::int64_t size, Spool& into);

// One content row read piece by piece as it is sent, in the order sent.
// Content rows never change and their ids are never used again, so pieces
// read at different moments are all of one content; a row removed
// meanwhile fails the read. The row stays open between pieces (a newly
// opened row is read from its first page on, so one open for the whole of
// it keeps reads at the disk's pace), but for at most kHeldOpen at a time:
// an open row holds a read snapshot, past which the write-ahead log is not
// copied back. Between reads it holds a connection of the store's.
class ContentReader {
 public:
  static constexpr auto kHeldOpen = std::chrono::seconds(1);
  using Take = std::function<Result<sqlite3*>()>;
  using Give = std::function<void(sqlite3*)>;

  ContentReader(Take take, Give give, std::int64_t id, std::int64_t size);
  ~ContentReader();
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  // Up to `capacity` bytes from `offset`.
  Result<std::size_t> read(std::uint64_t offset, char* buffer, std::size_t capacity);

 private:
  Status open();
  void close();

  Take take_;
  Give give_;
  const std::int64_t id_;
  const std::int64_t size_;
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
  std::chrono::steady_clock::time_point openedAt_;
};

}  // namespace server
