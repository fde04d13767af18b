// The service on a file system that is really full (tests/server/small_disk.hpp).
#include <chrono>
#include <string>
#include <thread>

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

// Uploads fill the disk; then every file can still be removed, one after
// another, with time between them for the writer's checkpoints, and the
// account logs in and out. The removals give the room back to the store,
// not to the disk: uploads wait until the operator frees room.
TEST(SmallDiskTest, OnAFullDiskEveryFileCanBeRemoved) {
  SmallDisk disk(48 * 1024 * 1024);
  if (!disk.available()) GTEST_SKIP() << "only root may mount a small file system";
  InProcessService service(testSettings(disk.path()));
  ASSERT_TRUE(service.ok());
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
  int stored = 0;
  for (; stored < 100; ++stored) {
    Answer added = api.add(token, "f" + std::to_string(stored), "~/f", std::string(1024 * 1024, 'a' + stored % 26));
    if (added.status == 507) break;
    ASSERT_EQ(added.status, 200) << added.body;
  }
  ASSERT_GT(stored, 4);
  ASSERT_LT(stored, 100);
  disk.fill();

  for (int i = 0; i < stored; ++i) {
    SCOPED_TRACE(i);
    expectAnswer(api.remove(token, "f" + std::to_string(i)), 200, "");
    // Time for the writer's idle checkpoint now and then.
    if (i == 0 || i == stored / 2) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_EQ(api.list(token).body, "[]");
  Answer login = api.login("al@example.org", "password1");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(api.withToken(login.body, "DELETE", "/tokens").status, 200);
}

}  // namespace
