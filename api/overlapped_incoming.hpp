// A pull's incoming content (IncomingContent) worked on in three steps that
// overlap: the thread that receives hands each piece on, one thread
// decrypts, and the next hashes and writes it (the sink given). Each step
// holds a few SinkThread buffers at most, never the whole file. Without
// `overlapped` everything runs on the receiving thread, as it always did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/encrypted_content.hpp"
#include "crypto/data_key.hpp"
#include "platform/https.hpp"
#include "platform/sink_thread.hpp"

namespace api {

class OverlappedIncoming {
 public:
  OverlappedIncoming(std::optional<crypto::DataKey> key, std::string fileKey, https::BodySink plain,
                     bool overlapped);

  // On the receiving thread: false once a later step refused.
  bool write(std::string_view piece);
  // After the transfer: waits until every piece went through and, when the
  // answer came `whole`, ends the stream (its last piece goes on too).
  // Whether the content ended complete and authentic. Only after it may
  // content() and what the sink wrote be read.
  bool end(bool whole);
  const IncomingContent& content() const { return content_; }

 private:
  bool overlapped_;
  SinkThread writing_;
  IncomingContent content_;
  SinkThread decrypting_;
};

}  // namespace api
