/*
 * When overlapped, hands a pull's pieces through decrypting_, content_ and writing_ in turn;
 * otherwise content_ passes them straight to the plain sink.
 */
#include "api/overlapped_incoming.hpp"

#include <utility>

namespace api {

OverlappedIncoming::OverlappedIncoming(std::optional<crypto::DataKey> key, std::string fileKey,
                                       https::BodySink plain, bool overlapped)
    : overlapped_(overlapped),
      writing_(plain),
      content_(std::move(key), std::move(fileKey),
               overlapped ? [this](std::string_view piece) { return writing_.write(piece); } : plain),
      decrypting_([this](std::string_view piece) { return content_.write(piece); }) {}

bool OverlappedIncoming::write(std::string_view piece) {
  return overlapped_ ? decrypting_.write(piece) : content_.write(piece);
}

bool OverlappedIncoming::end(bool whole) {
  // Closed in the order of the flow: the last piece must have reached content_ before finish()
  // runs here, and finish() may still pass plaintext to writing_.
  if (overlapped_) decrypting_.close();
  // Content that stopped at its header, or failed, has no end to read.
  bool complete = whole && !content_.neededKeyId() && !content_.failure() && content_.finish();
  if (overlapped_) writing_.close();
  return complete;
}

}  // namespace api
