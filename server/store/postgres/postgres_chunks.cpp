/*
 * Stores a version's content as numbered rows of limited size and reads it back in order.
 * ChunkWriter gathers pieces of any length into chunks of kChunkBytes, and finish writes what is
 * left over, so only the last chunk may be shorter. Both writeChunks functions feed such a writer
 * and return the byte count. readChunks takes the expected size and checks the stored chunks
 * against it.
 */
#include "server/store/postgres/postgres_chunks.hpp"
#include "server/store/postgres/postgres_statements.hpp"

#include <algorithm>

namespace server::postgres {
namespace {

constexpr PreparedStatement kChunkStatements[] = {
    {"add_chunk", "INSERT INTO version_chunks (file_id, version, seq, data) VALUES ($1, $2, $3, $4)"},
    {"chunk", "SELECT data FROM version_chunks WHERE file_id = $1 AND version = $2 AND seq = $3"},
};

// The parameters that name one chunk of a content, in the order the
// statements above take them.
std::vector<Param> chunkParams(const ContentOf& of, std::int32_t seq) {
  return {integer(of.fileId), integer(of.version), integer(seq)};
}

}  // namespace

std::span<const PreparedStatement> chunkStatements() { return kChunkStatements; }

Status prepareChunkStatements(Connection& connection) { return connection.prepare(kChunkStatements); }

// The sequence number and the byte count move on only after the insert succeeded, so numbers run
// from one chunk to the next without gaps.
Status ChunkWriter::write(std::string_view chunk) {
  std::vector<Param> params = chunkParams(content_, next_);
  params.push_back(bytes(chunk));
  auto added = connection_.run("add_chunk", params, "write file content");
  if (!added.ok()) return added.error();
  ++next_;
  written_ += static_cast<std::int64_t>(chunk.size());
  return Status::success();
}

// Were kChunkBytes 4, a piece of 3 bytes would wait in pending_; a next piece of 6 gives 1 byte to
// fill that chunk, sends 4 directly and leaves 1 waiting.
Status ChunkWriter::append(std::string_view piece) {
  while (!piece.empty()) {
    std::size_t take = std::min(kChunkBytes - pending_.size(), piece.size());
    // A whole chunk at hand goes out without a copy into pending_.
    if (pending_.empty() && take == kChunkBytes) {
      if (auto err = write(piece.substr(0, take)); !err.ok()) return err;
    } else {
      pending_.append(piece.substr(0, take));
      if (pending_.size() == kChunkBytes) {
        if (auto err = write(pending_); !err.ok()) return err;
        pending_.clear();
      }
    }
    piece.remove_prefix(take);
  }
  return Status::success();
}

// Must follow the last append, or the bytes still pending are never stored. Empty content adds no
// row and gives 0, which readChunks accepts for a size of 0.
Result<std::int64_t> ChunkWriter::finish() {
  if (!pending_.empty()) {
    if (auto err = write(pending_); !err.ok()) return err.error();
    pending_.clear();
  }
  return written_;
}

Result<std::int64_t> writeChunks(Connection& connection, ContentOf of, std::string_view content) {
  ChunkWriter writer(connection, of);
  if (auto err = writer.append(content); !err.ok()) return err.error();
  return writer.finish();
}

Result<std::int64_t> writeChunks(Connection& connection, ContentOf of, const Spool& content) {
  if (content.inMemory()) return writeChunks(connection, of, content.bytes());
  ChunkWriter writer(connection, of);
  // As large as one chunk, so that a full read goes out of append without another copy; shorter
  // reads are gathered there.
  std::string buffer(kChunkBytes, '\0');
  for (std::uint64_t offset = 0; offset < content.size();) {
    auto read = content.readAt(offset, buffer.data(), buffer.size());
    if (!read.ok()) return read.error();
    // A read of nothing before the end would leave the offset where it is and repeat the loop
    // forever.
    if (read.value() == 0) return Error{"database: write file content: the spooled content ended early"};
    if (auto err = writer.append(std::string_view(buffer.data(), read.value())); !err.ok())
      return err.error();
    offset += read.value();
  }
  return writer.finish();
}

// The sink gets each chunk as it is read, before the total is known to be right, so it may already
// hold data when an error comes back.
Status readChunks(Connection& connection, ContentOf of, std::int64_t size,
                  const std::function<Status(std::string_view)>& sink) {
  std::int64_t seen = 0;
  for (std::int32_t seq = 0; seen < size; ++seq) {
    auto chunk = connection.run("chunk", chunkParams(of, seq), "read file content");
    if (!chunk.ok()) return chunk.error();
    // A missing chunk ends the loop, and the size check below turns it into the error that names
    // the file and version.
    if (chunk.value().count() == 0) break;
    std::string_view data = chunk.value().view(0, 0);
    seen += static_cast<std::int64_t>(data.size());
    if (auto err = sink(data); !err.ok()) return err;
  }
  // Also catches too many bytes, when the last chunk read goes past the expected size.
  if (seen != size) {
    std::string whose = "file " + std::to_string(of.fileId) + " version " + std::to_string(of.version);
    return Error{"database: read file content: the chunks of " + whose + " hold " + std::to_string(seen) +
                 " bytes, not " + std::to_string(size)};
  }
  return Status::success();
}

}  // namespace server::postgres
