// The store file's owner: one receiver per file, a place it can write, a mode only it can read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "receiver/store/sqlite_fleet_store.h"
#include "support/child_process.h"
#include "support/websocket_test_peers.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const SystemTime kStart = SystemTime(std::chrono::milliseconds(1'800'000'000'123));

// One instance committed to `store`, so that the file has tables, a log and an index.
void commitOne(FleetStore& store) {
  FleetChanges changes;
  InstanceRecord record;
  record.report = {"i-1", "t", "u", "a1", "", "", "", ""};
  record.firstSeen = record.lastSeen = kStart;
  changes.upserts.emplace(InstanceKey{"a1", "i-1"}, record);
  ASSERT_TRUE(store.commit(changes).ok());
}

unsigned modeOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// nimbrel-receiver started with `arguments` until it ends: its status and standard error.
std::pair<std::optional<int>, std::string> runReceiver(std::vector<std::string> prefix,
                                                       const std::vector<std::string>& arguments) {
  prefix.emplace_back(NIMBREL_RECEIVER_BINARY);
  prefix.insert(prefix.end(), {"-listen", "127.0.0.1:0", "-quiet"});
  prefix.insert(prefix.end(), arguments.begin(), arguments.end());
  ChildProcess receiver(prefix);
  const std::optional<int> status = receiver.wait(10s);
  return {status, receiver.errors()};
}

TEST(ReceiverStoreLock, ASecondStoreOnTheSameFileIsRefusedWhileTheFirstIsOpen) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.path() + "/fleet.db";
  auto first = openSQLiteFleetStore(file);
  ASSERT_TRUE(first.ok()) << first.error().message;
  commitOne(*first.value());
  // Through the same path or another one to the same file, from this process or another.
  const std::string link = directory.path() + "/link.db";
  std::filesystem::create_symlink(file, link);
  for (const std::string& path : {file, link}) {
    SCOPED_TRACE(path);
    const auto second = openSQLiteFleetStore(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message,
              path + ": in use by another nimbrel-receiver (one receiver per store file)");
    EXPECT_EQ(second.error().kind, ErrorKind::kRefused);
  }
  const auto [status, errors] = runReceiver({}, {"-db", file});
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(errors.ends_with(
      " " + file + ": in use by another nimbrel-receiver (one receiver per store file)\n"))
      << errors;
  // The refused ones left the first one's store as it was, and it goes on.
  commitOne(*first.value());
  auto snapshot = first.value()->load(FleetSettings{});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(snapshot.value().instances.size(), 1U);
  first.value().reset();
  EXPECT_TRUE(openSQLiteFleetStore(file).ok());
}

TEST(ReceiverStoreLock, TheFileAndItsCompanionsAreMadeForTheOwnerOnlyWhateverTheUmask) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.path() + "/fleet.db";
  const mode_t umaskBefore = umask(0);
  auto store = openSQLiteFleetStore(file);
  umask(umaskBefore);
  ASSERT_TRUE(store.ok()) << store.error().message;
  commitOne(*store.value());
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    EXPECT_EQ(modeOf(path), 0600U) << path;
  }
}

// The tests run as root, which may write anywhere a mode forbids: a read-only file system is made
// with a read-only bind mount in a mount namespace of the receiver's own, and a folder it cannot
// write by running it as nobody.
TEST(ReceiverStoreLock, AFileThatCannotBeWrittenWhereItIsIsRefusedSayingWhy) {
  testing::TemporaryDirectory directory;
  const std::string& folder = directory.path();
  const std::string stored = folder + "/fleet.db";
  {
    auto store = openSQLiteFleetStore(stored);
    ASSERT_TRUE(store.ok()) << store.error().message;
    commitOne(*store.value());
  }
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::filesystem::permissions(stored, std::filesystem::perms(0644));
  // A folder anyone may write, holding a file only its owner may.
  const std::string open = folder + "/open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  std::filesystem::copy_file(stored, open + "/fleet.db");
  std::filesystem::permissions(open + "/fleet.db", std::filesystem::perms(0644));
  const std::vector<std::string> readOnlyMount = {"/usr/bin/unshare",
                                                  "--mount",
                                                  "--",
                                                  "/bin/sh",
                                                  "-c",
                                                  "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                                                  folder};
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  const struct {
    std::vector<std::string> prefix;
    std::string file;
    std::string error;
  } cases[] = {
      {readOnlyMount, stored, stored + ": the file system is read-only\n"},
      {readOnlyMount, folder + "/new.db", folder + "/new.db: the file system is read-only\n"},
      {asNobody, stored,
       stored + ": the folder " + folder +
           " cannot be written by this user (the store writes its journal beside the file)\n"},
      {asNobody, open + "/fleet.db", open + "/fleet.db: the file cannot be written by this user\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix[0] + " " + c.file);
    const auto [status, errors] = runReceiver(c.prefix, {"-db", c.file});
    EXPECT_EQ(status, 1);
    // One line: the log's time, then the error.
    EXPECT_TRUE(errors.ends_with(" " + c.error) && errors.find('\n') == errors.size() - 1)
        << errors;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/new.db"));
}

}  // namespace
}  // namespace nimbrel::receiver
