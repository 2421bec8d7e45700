#pragma once

#include <string>

#include "base/result.h"

namespace nimbrel::receiver {

// A receiver's claim on its store file, held for as long as the store is open: an exclusive
// flock(2) on the database file itself, so that a second receiver on the same file is refused at
// start rather than numbering its events from 1 over the first one's.
//
// flock, not SQLite's own locks: those are POSIX record locks, owned by the process and dropped
// by the close of any descriptor of the file, and taken only around transactions; an exclusive
// locking mode would also shut out a backup or the sqlite3 shell. A flock belongs to one open
// file description, ignores (and is ignored by) record locks, and goes with the process, even
// after kill -9. On the file rather than on a lock file beside it: nothing is left behind, and
// the lock follows the file when it is moved. The descriptor is closed only after SQLite's
// connection, so its close drops no lock of SQLite's.
class StoreLock {
 public:
  // Checks that the file can be written where it is (its folder, its file system, the file),
  // creates it mode 0600 (whatever the umask) when it does not exist, and takes the lock. The
  // error names the file and says why.
  static Result<StoreLock> take(const std::string& path);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace nimbrel::receiver
