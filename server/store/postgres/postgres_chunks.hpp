// File content in the PostgreSQL store: rows of version_chunks, each
// holding kChunkBytes of one version's content (the last one less),
// numbered from 0, the current version's as a kept one's: a replacement
// adds the new version's chunks and moves none. Content is written and read
// a chunk at a time, so that memory stays bounded by a chunk or two
// whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "server/base/spool.hpp"
#include "server/store/postgres/postgres_connection.hpp"

namespace server::postgres {

inline constexpr std::size_t kChunkBytes = 256 * 1024;

// Whose content: version `version` of a file, current or kept.
struct ContentOf {
  std::int64_t fileId;
  std::int64_t version;
};

// Prepares the statements that the helpers below run.
Status prepareChunkStatements(Connection& connection);

// Writes one content, which has no chunks yet, inside the caller's
// transaction: each full chunk is written as soon as it is full.
class ChunkWriter {
 public:
  ChunkWriter(Connection& connection, ContentOf content) : connection_(connection), content_(content) {}

  Status append(std::string_view piece);
  // Writes what is left and gives the content's length.
  Result<std::int64_t> finish();

 private:
  Status write(std::string_view chunk);

  Connection& connection_;
  ContentOf content_;
  std::string pending_;
  std::int64_t written_ = 0;
  std::int32_t next_ = 0;
};

// The whole content as chunks, for callers that hold it already.
Result<std::int64_t> writeChunks(Connection& connection, ContentOf of, std::string_view content);
// A spool's content as chunks, read from the spool a chunk at a time.
Result<std::int64_t> writeChunks(Connection& connection, ContentOf of, const Spool& content);

// Gives the content's chunks in order to `sink`; fails when they do not add
// up to `size` bytes. Run inside one transaction that sees a single snapshot
// (repeatable read), so that a concurrent replace cannot mix two contents.
Status readChunks(Connection& connection, ContentOf of, std::int64_t size,
                  const std::function<Status(std::string_view)>& sink);

}  // namespace server::postgres
