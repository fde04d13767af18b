/*
 * Splits content into numbered rows and reads them back in order. prepareChunkStatements must have
 * run on a connection before the other functions use it. ChunkWriter gathers pieces in pending_,
 * writes a row whenever a chunk is full, and needs finish for the rest; without that call the tail
 * is lost.
 */
#include "server/postgres_chunks.hpp"

#include <algorithm>

namespace server::postgres {

Status prepareChunkStatements(Connection& connection) {
  if (auto err = connection.prepare("add_chunk",
                                    "INSERT INTO file_chunks (file_id, seq, data) VALUES ($1, $2, $3)")) {
    return err;
  }
  if (auto err = connection.prepare("drop_chunks", "DELETE FROM file_chunks WHERE file_id = $1")) {
    return err;
  }
  return connection.prepare("chunk", "SELECT data FROM file_chunks WHERE file_id = $1 AND seq = $2");
}

// The number and the byte count move on only once the row is in.
Status ChunkWriter::write(std::string_view chunk) {
  auto added =
      connection_.run("add_chunk", {integer(fileId_), integer(next_), bytes(chunk)}, "write file content");
  if (!added.ok()) return added.error();
  ++next_;
  written_ += static_cast<std::int64_t>(chunk.size());
  return std::nullopt;
}

// A piece of 600 KiB given to a fresh writer sends two chunks of 256 KiB straight out and leaves
// 88 KiB in pending_. The next piece first gives up to 168 KiB to fill that chunk. pending_ is
// never left full, so each round takes at least one byte and the loop ends.
Status ChunkWriter::append(std::string_view piece) {
  while (!piece.empty()) {
    std::size_t take = std::min(kChunkBytes - pending_.size(), piece.size());
    // A whole chunk at hand goes out without a copy into pending_.
    if (pending_.empty() && take == kChunkBytes) {
      if (auto err = write(piece.substr(0, take))) return err;
    } else {
      pending_.append(piece.substr(0, take));
      if (pending_.size() == kChunkBytes) {
        if (auto err = write(pending_)) return err;
        pending_.clear();
      }
    }
    piece.remove_prefix(take);
  }
  return std::nullopt;
}

// Empty content writes no row and gives 0.
Result<std::int64_t> ChunkWriter::finish() {
  if (!pending_.empty()) {
    if (auto err = write(pending_)) return *err;
    pending_.clear();
  }
  return written_;
}

Result<std::int64_t> writeChunks(Connection& connection, std::int64_t fileId, std::string_view content) {
  ChunkWriter writer(connection, fileId);
  if (auto err = writer.append(content)) return *err;
  return writer.finish();
}

Status dropChunks(Connection& connection, std::int64_t fileId) {
  auto dropped = connection.run("drop_chunks", {integer(fileId)}, "drop file content");
  if (!dropped.ok()) return dropped.error();
  return std::nullopt;
}

Status readChunks(Connection& connection, std::int64_t fileId, std::int64_t size,
                  const std::function<Status(std::string_view)>& sink) {
  std::int64_t seen = 0;
  // Goes by bytes, not by a count of rows, so a size of 0 runs no query at all.
  for (std::int32_t seq = 0; seen < size; ++seq) {
    auto chunk = connection.run("chunk", {integer(fileId), integer(seq)}, "read file content");
    if (!chunk.ok()) return chunk.error();
    // A missing row ends the loop early, and the check below turns the gap into an error.
    if (chunk.value().count() == 0) break;
    std::string_view data = chunk.value().view(0, 0);
    seen += static_cast<std::int64_t>(data.size());
    // The sink gets data before the total is known to be right, so a caller must discard what it
    // collected when this function fails.
    if (auto err = sink(data)) return err;
  }
  if (seen != size) {
    return Error{"database: read file content: the chunks of file " + std::to_string(fileId) + " hold " +
                 std::to_string(seen) + " bytes, not " + std::to_string(size)};
  }
  return std::nullopt;
}

}  // namespace server::postgres
