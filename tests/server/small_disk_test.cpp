// The service on a file system that is really full (tests/server/small_disk.hpp).
#include <string>

#include <gtest/gtest.h>

#include "server/http/reply.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/server/small_disk.hpp"

namespace {

using namespace server_testing;
namespace message = server::message;

// An upload larger than what a spool keeps in memory goes into a file in the
// data folder first; on a full disk that file cannot take it, and the
// client hears that the service has no room, as when the store has none.
TEST(SmallDiskTest, AnUploadThatCannotBeSpooledIsRefusedForWantOfRoom) {
  SmallDisk disk(32 * 1024 * 1024);
  if (!disk.available()) GTEST_SKIP() << "only root may mount a small file system";
  InProcessService service(testSettings(disk.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
  ASSERT_EQ(api.add(token, "kept", "~/kept", "content").status, 200);

  disk.fill();
  const std::string large(256 * 1024, 'x');
  expectAnswer(api.add(token, "large", "~/large", large), 507, message::kNoRoom);
  expectAnswer(api.push(token, "kept", large), 507, message::kNoRoom);
  EXPECT_EQ(api.fetch(token, "kept").body, "content");
}

}  // namespace
