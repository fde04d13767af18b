// File content in the PostgreSQL store: rows of file_chunks, each holding
// kChunkBytes of the file (the last one less), numbered from 0. Content is
// written and read a chunk at a time, so that memory stays bounded by one
// chunk whatever the file's size, once callers pass content in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "server/postgres_connection.hpp"

namespace server::postgres {

inline constexpr std::size_t kChunkBytes = 256 * 1024;

// Prepares the statements that the helpers below run.
Status prepareChunkStatements(Connection& connection);

// Writes the content of one file, which has no chunks yet, inside the
// caller's transaction: each full chunk is written as soon as it is full.
class ChunkWriter {
 public:
  ChunkWriter(Connection& connection, std::int64_t fileId) : connection_(connection), fileId_(fileId) {}

  Status append(std::string_view piece);
  // Writes what is left and gives the content's length.
  Result<std::int64_t> finish();

 private:
  Status write(std::string_view chunk);

  Connection& connection_;
  std::int64_t fileId_;
  std::string pending_;
  std::int64_t written_ = 0;
  std::int32_t next_ = 0;
};

// The whole content as chunks, for callers that hold it already.
Result<std::int64_t> writeChunks(Connection& connection, std::int64_t fileId, std::string_view content);

Status dropChunks(Connection& connection, std::int64_t fileId);

// Gives the file's chunks in order to `sink`; fails when they do not add up
// to `size` bytes. Run inside one transaction that sees a single snapshot
// (repeatable read), so that a concurrent replace cannot mix two contents.
Status readChunks(Connection& connection, std::int64_t fileId, std::int64_t size,
                  const std::function<Status(std::string_view)>& sink);

}  // namespace server::postgres
