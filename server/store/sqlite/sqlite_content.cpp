#include "server/store/sqlite/sqlite_content.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "server/store/sqlite/sqlite_statement.hpp"

namespace server {
namespace {

// The piece of content moved at a time.
constexpr std::size_t kContentPiece = 64 * 1024;

// Fills content row `id`, made as a zeroblob of the spool's size, from the
// spool piece by piece.
Result<Outcome> writeContent(sqlite3* db, std::int64_t id, const Spool& content) {
  sqlite3_blob* blob = nullptr;
  int opened = sqlite3_blob_open(db, "main", "contents", "data", id, 1, &blob);
  if (opened != SQLITE_OK) {
    Error error = databaseError(db, "write file");
    sqlite3_blob_close(blob);
    if (isFull(opened)) return Outcome::noRoom;
    return error;
  }
  // No larger than the content: a buffer is cleared when made.
  std::vector<char> piece(std::min<std::uint64_t>(content.size(), kContentPiece));
  Result<Outcome> result = Outcome::done;
  for (std::uint64_t offset = 0; offset < content.size();) {
    auto read = content.readAt(offset, piece.data(), piece.size());
    if (!read.ok()) {
      result = read.error();
      break;
    }
    if (read.value() == 0) {
      result = Error{"database: write file: the spooled content ended early"};
      break;
    }
    int written =
        sqlite3_blob_write(blob, piece.data(), static_cast<int>(read.value()), static_cast<int>(offset));
    if (written != SQLITE_OK) {
      result = isFull(written) ? Result<Outcome>(Outcome::noRoom)
                               : Result<Outcome>(databaseError(db, "write file"));
      break;
    }
    offset += read.value();
  }
  sqlite3_blob_close(blob);
  return result;
}

}  // namespace

Result<AddedContent> addContent(sqlite3* db, const Spool& content, const std::optional<std::string>& file) {
  if (file) {
    Statement insert(db,
                     "INSERT INTO contents (id, data, file) "
                     "VALUES ((SELECT next FROM content_ids WHERE one = 1), x'', ?)");
    insert.bindText(1, *file);
    int code = insert.step();
    if (isFull(code)) return AddedContent{Outcome::noRoom, 0};
    if (code != SQLITE_DONE) return databaseError(db, "write file");
    return AddedContent{Outcome::done, sqlite3_last_insert_rowid(db)};
  }
  if (content.size() > INT_MAX) return Error{"database: write file: too large for the database"};
  // A zeroblob as large as the content, the only column of its row, is
  // made without holding it in memory; the bytes are written into it after.
  // The id from the schema's counter, above every id ever given, so that
  // a reader of a removed row never finds another content under its id.
  Statement insert(db,
                   "INSERT INTO contents (id, data) "
                   "VALUES ((SELECT next FROM content_ids WHERE one = 1), ?)");
  insert.bindZeroblob(1, content.size());
  int code = insert.step();
  if (isFull(code)) return AddedContent{Outcome::noRoom, 0};
  if (code != SQLITE_DONE) return databaseError(db, "write file");
  AddedContent added{Outcome::done, sqlite3_last_insert_rowid(db)};
  if (content.size() == 0) return added;
  auto written = writeContent(db, added.id, content);
  if (!written.ok()) return written.error();
  added.outcome = written.value();
  return added;
}

Status readContent(sqlite3* db, std::int64_t id, std::int64_t size, Spool& into) {
  if (size <= 0) return Status::success();
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "contents", "data", id, 0, &blob) != SQLITE_OK) {
    Error error = databaseError(db, "read file");
    sqlite3_blob_close(blob);
    return error;
  }
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(size, kContentPiece)));
  Status result;
  for (std::int64_t offset = 0; offset < size && result.ok();) {
    int length =
        static_cast<int>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(piece.size())));
    if (sqlite3_blob_read(blob, piece.data(), length, static_cast<int>(offset)) != SQLITE_OK) {
      result = databaseError(db, "read file");
    } else {
      result = into.append(std::string_view(piece.data(), static_cast<std::size_t>(length)));
    }
    offset += length;
  }
  sqlite3_blob_close(blob);
  return result;
}

ContentReader::ContentReader(Take take, Give give, std::int64_t id, std::int64_t size)
    : take_(std::move(take)), give_(std::move(give)), id_(id), size_(size) {}

ContentReader::~ContentReader() { close(); }

Status ContentReader::open() {
  auto db = take_();
  if (!db.ok()) return db.error();
  db_ = db.value();
  openedAt_ = std::chrono::steady_clock::now();
  if (sqlite3_blob_open(db_, "main", "contents", "data", id_, 0, &blob_) != SQLITE_OK) {
    close();
    return Error{"database: read file: the version being sent was removed"};
  }
  if (sqlite3_blob_bytes(blob_) != size_) {
    close();
    return Error{"database: read file: content " + std::to_string(id_) + " is not of its recorded size"};
  }
  return Status::success();
}

void ContentReader::close() {
  // Closing the row ends its read snapshot: the connection is idle again.
  if (blob_) sqlite3_blob_close(blob_);
  blob_ = nullptr;
  if (db_) give_(db_);
  db_ = nullptr;
}

Result<std::size_t> ContentReader::read(std::uint64_t offset, char* buffer, std::size_t capacity) {
  if (offset >= static_cast<std::uint64_t>(size_)) return std::size_t{0};
  if (blob_ && std::chrono::steady_clock::now() - openedAt_ > kHeldOpen) close();
  if (!blob_) {
    if (auto err = open(); !err.ok()) return err.error();
  }
  auto length = static_cast<int>(std::min<std::uint64_t>(
      {capacity, static_cast<std::uint64_t>(size_) - offset, static_cast<std::uint64_t>(INT_MAX)}));
  if (sqlite3_blob_read(blob_, buffer, length, static_cast<int>(offset)) != SQLITE_OK) {
    Error error = databaseError(db_, "read file");
    close();
    return error;
  }
  return static_cast<std::size_t>(length);
}

}  // namespace server
