// A disk of limited size for the service's tests: an SQLite VFS, made the
// default while it exists, that passes everything to the VFS it replaces,
// except that a write which would make the files in the database's folder
// larger together than the budget fails with SQLITE_FULL, as on a full disk.
// Files that SQLite does not write (a reserve, say) count as they stand.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <sqlite3.h>

namespace server_testing {

// Connects SQLite to the replaced VFS through a table of forwarding functions and one File record
// per open file, with the inner VFS's own file object placed right behind it. open fills the
// record, write compares the folder's present size plus the file's growth with the budget, and
// close frees what open allocated. The budget and the refusal count belong to the instance and are
// atomic, so a test can change or read them while other threads write. SQLite keeps the address of
// vfs_, so the object must outlive each connection opened through it.
class DiskBudgetVfs {
 public:
  // The lookup has to come before the registration below: afterwards the default would be this
  // object, and calls would forward to themselves.
  DiskBudgetVfs() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes per file handle. With a File of 32 bytes and an inner
    // object of 120, it reserves 152, enough for both.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "disk-budget";
    // The callbacks are plain C function pointers and cannot capture this, so they find the
    // instance here.
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
      return real(v)->xDelete(real(v), name, syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return real(v)->xAccess(real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return real(v)->xFullPathname(real(v), name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int size, char* out) { real(v)->xDlError(real(v), size, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
      return real(v)->xDlSym(real(v), handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { real(v)->xDlClose(real(v), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
      return real(v)->xRandomness(real(v), size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return real(v)->xSleep(real(v), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
      return real(v)->xGetLastError(real(v), size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~DiskBudgetVfs() {
    // Registering a VFS that is already registered just moves it, so this makes the earlier
    // default the default again.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  DiskBudgetVfs(const DiskBudgetVfs&) = delete;
  DiskBudgetVfs& operator=(const DiskBudgetVfs&) = delete;

  // Applies from the next write on. A limit below the present size still lets pages be overwritten
  // in place, because that adds no bytes.
  void limitTo(std::uint64_t bytes) { budget_ = bytes; }
  void unlimited() { budget_ = std::numeric_limits<std::uint64_t>::max(); }
  // How many writes were refused.
  int refused() const { return refused_; }

  // The bytes of the files directly in the folder.
  static std::uint64_t used(const std::string& folder) {
    std::uint64_t total = 0;
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
      std::error_code sizeFailure;
      if (!entry.is_regular_file(sizeFailure)) continue;
      auto size = entry.file_size(sizeFailure);
      // A file may vanish between listing and measuring, as a journal does. file_size then returns
      // the largest value, which would ruin the sum.
      if (!sizeFailure) total += size;
    }
    return total;
  }

 private:
  struct File {
    // Must stay the first member: SQLite passes a pointer to it, and file() casts that pointer to
    // the whole record.
    sqlite3_file base;
    sqlite3_file* real;
    DiskBudgetVfs* owner;
    std::string* folder;  // empty for SQLite's temporary files
  };

  static sqlite3_vfs* real(sqlite3_vfs* vfs) { return static_cast<DiskBudgetVfs*>(vfs->pAppData)->real_; }
  static File* file(sqlite3_file* base) { return reinterpret_cast<File*>(base); }
  static sqlite3_file* inner(sqlite3_file* base) { return file(base)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* base, int flags, int* outFlags) {
    File* f = file(base);
    // One File further on is the space that szOsFile reserved for the inner object.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = static_cast<DiskBudgetVfs*>(vfs->pAppData);
    int code = real(vfs)->xOpen(real(vfs), name, f->real, flags, outFlags);
    if (code != SQLITE_OK) {
      // Null methods tell SQLite that there is nothing to close. The folder string is not
      // allocated yet, so nothing leaks.
      f->base.pMethods = nullptr;
      return code;
    }
    f->folder = new std::string(name ? std::filesystem::path(name).parent_path().string() : "");
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
  }

  static int write(sqlite3_file* base, const void* data, int amount, sqlite3_int64 offset) {
    File* f = file(base);
    sqlite3_int64 size = 0;
    if (!f->folder->empty() && f->real->pMethods->xFileSize(f->real, &size) == SQLITE_OK) {
      // Growth is how far the write reaches past the file's end. In a file of 8192 bytes, 4096
      // bytes at offset 8192 grow it by 4096, at offset 4096 by 0. With a budget of 10000 and no
      // other files, the first is refused (12288) and the second passes.
      sqlite3_int64 growth = offset + amount - size;
      if (growth > 0 && used(*f->folder) + static_cast<std::uint64_t>(growth) > f->owner->budget_) {
        ++f->owner->refused_;
        return SQLITE_FULL;
      }
    }
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }

  static int close(sqlite3_file* base) {
    File* f = file(base);
    int code = f->real->pMethods->xClose(f->real);
    delete f->folder;
    return code;
  }

  // The entries follow the member order of sqlite3_io_methods. Version 3 promises SQLite the
  // shared-memory and fetch methods, so the inner file must have them as well.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      close,
      [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
        return inner(f)->pMethods->xRead(inner(f), out, amount, offset);
      },
      write,
      [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
      [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xLock(inner(f), lock); },
      [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xUnlock(inner(f), lock); },
      [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
      },
      [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
      [](sqlite3_file* f, int deleteFlag) { return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag); },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return inner(f)->pMethods->xFetch(inner(f), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return inner(f)->pMethods->xUnfetch(inner(f), offset, page);
      },
  };

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  std::atomic<std::uint64_t> budget_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<int> refused_{0};
};

}  // namespace server_testing
