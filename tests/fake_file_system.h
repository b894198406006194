// A disk held in memory, for tests of the file loop: directories, ordinary
// files, symbolic links and other entries (FIFO and device stand-ins), with
// POSIX-style paths. It logs every call, counts the handles left open, and
// can make any call fail or run a change to the disk just before it.
// Threads may call it at once: one lock guards it all. Calls from several
// threads come into the log in whatever order they took the lock, so a
// test checks the order of calls only where one thread made them; the n-th
// call that a Fault or a hook waits for is the n-th to take the lock.
//
//   FakeFileSystem disk;                               // current directory /work
//   disk.file("scr/main.obj", pre_102_bytes);           // folders made as needed
//   disk.file("scr/ro.obj", bytes, {.read_only = true});
//   disk.link("scr/out.obj", "/elsewhere/real.obj");
//   disk.other("scr/pipe.obj");
//   disk.fail({.op = Op::write_at, .path = "scr/main.obj", .reason = "No space left on device", .landed = 40});
//   disk.before(Op::open_file, "scr/main.obj", [&] { disk.remove("scr/main.obj"); });
//
// Paths in these calls are relative to the current directory or absolute.
#ifndef HALDRIX_TESTS_FAKE_FILE_SYSTEM_H_
#define HALDRIX_TESTS_FAKE_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/file_system.h"

namespace haldrix::testing {

/// Every call of the FileSystem interface.
enum class Op : std::uint8_t {
  current_directory,
  open_directory,
  open_subdirectory,
  list,
  close_directory,
  look_up,
  open_file,
  read_at,
  write_at,
  set_last_write,
  close_file,
  open_journal,
  append,
  flush,
  flush_directory_of,
  absolute_path,
  opened_path,
};
/// The call's name, as in the interface.
const char* op_name(Op op);

/// The marks an entry can carry; each file gets a last-write time and an
/// inode of its own unless told.
struct Attributes {
  bool read_only = false;
  bool hidden = false;  // marked hidden by an attribute, as on Windows
  std::optional<FileTime> last_write = {};
  std::uint64_t inode = 0;
};

/// A call that is to fail.
struct Fault {
  Op op;
  /// The path the call names (for a call on an open file or directory, the
  /// path it was opened by); empty for any path.
  std::string path = {};
  /// Only the n-th matching call fails (from 1); 0: every one.
  int nth = 0;
  ErrorKind kind = ErrorKind::other;
  std::string reason = "Input/output error";
  /// write_at and append: how many bytes reach the file before the call fails.
  std::size_t landed = 0;
  /// list: how many entries are delivered before the call fails.
  std::size_t listed = 0;
};

/// One call as the log keeps it.
struct Call {
  Op op;
  std::string path;  // absolute, with "." and ".." taken out; for a handle, the path it was opened by
  Access access = Access::read;
  bool follow = false;
  std::int64_t offset = 0;
  std::size_t size = 0;
  FileTime time = {};
  bool ok = false;
  std::uint64_t inode = 0;  // of the file or directory it acted on, where it reached one: a name's or a hard link's alike
};

class FakeFileSystem final : public FileSystem {
 public:
  /// The device number every entry has, until a remount.
  static constexpr std::uint64_t DEVICE = 2049;
  /// What the disk's clock says at the first write; each write moves it on a second.
  static constexpr FileTime FIRST_WRITE_TIME = {2000000000, 500};

  /// An empty disk whose current directory is `current` (made, with its parents).
  explicit FakeFileSystem(const std::string& current = "/work");
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;

  // ---- Describing the disk. Each makes the folders above it as needed and
  // ---- replaces whatever had the name, in its place in the folder's order.

  /// An ordinary file.
  FakeFileSystem& file(const std::string& path, const std::vector<std::uint8_t>& bytes, const Attributes& marks = {});
  /// A directory (and its parents).
  FakeFileSystem& directory(const std::string& path, const Attributes& marks = {});
  /// A symbolic link to `target`, which may be relative to the link's folder.
  /// Only `hidden` of `marks` counts: a link's own mark, which a look-up
  /// through the link tells, as the Windows disk does.
  FakeFileSystem& link(const std::string& path, const std::string& target, const Attributes& marks = {});
  /// A second name for the file at `existing` (a hard link): one file, one inode.
  FakeFileSystem& same_file(const std::string& path, const std::string& existing);
  /// Something that is neither file, directory nor link: a FIFO, a device.
  FakeFileSystem& other(const std::string& path, const Attributes& marks = {});
  /// Takes an entry (and all below it) out of its folder; files open on it stay open.
  FakeFileSystem& remove(const std::string& path);
  /// Refuses to open a read-only file for update or probe ("Permission
  /// denied"), as POSIX does to anyone but root. By default the disk lets
  /// such an open through, as it does for root, and leaves the refusal to its caller.
  void refuse_read_only_opens() {
    Lock lock(mutex_);
    refuse_read_only_ = true;
  }
  /// No read returns more than `most` bytes (0: no limit), as a system may cut reads short.
  void limit_reads(std::size_t most) {
    Lock lock(mutex_);
    read_limit_ = most;
  }
  /// Listings and look-ups tell no inode (0), as the Windows disk's do: the
  /// loop learns which file a name is only once it has opened it.
  void tell_no_inodes() {
    Lock lock(mutex_);
    inodes_listed_ = false;
  }
  /// Listings tell `inode` for every entry, as sshfs's do (4294967295);
  /// look-ups and opens still tell each file's own.
  void list_every_inode_as(std::uint64_t inode) {
    Lock lock(mutex_);
    listed_inode_ = inode;
  }

  /// Says the disk hands out device and inode numbers per mount, as a
  /// network or FUSE file system does (identity_lasts() false).
  void number_per_mount() {
    Lock lock(mutex_);
    identity_lasts_ = false;
  }
  /// Mounts the disk again: every entry from now on on `device`, and each
  /// gets an inode number it never had, as a client that numbers per mount does.
  void remount(std::uint64_t device);
  /// Another run holds `path` locked for its upgrade: the next `times`
  /// asks for the lock are refused; as the last refused one returns,
  /// `release` runs (without the disk's lock), as that run's upgrade ends.
  /// Every other file's lock, or this one's once released, is given at once.
  void locked_by_another(const std::string& path, int times, std::function<void()> release = {}) {
    Lock lock(mutex_);
    locks_held_[key(path)] = LockHeld{times, std::move(release)};
  }

  // ---- Looking at it (without following a last link).

  bool exists(const std::string& path) const;
  /// What the entry is; `other` also where nothing is.
  EntryKind kind(const std::string& path) const;
  /// A file's bytes (empty where there is no file).
  std::vector<std::uint8_t> bytes(const std::string& path) const;
  /// A file's last-write time.
  FileTime last_write(const std::string& path) const;
  /// A file's inode.
  std::uint64_t inode(const std::string& path) const;

  // ---- Faults and hooks.

  /// Makes the calls `fault` describes fail.
  void fail(Fault fault);
  /// Runs `action` just before the `nth` call `op` on `path` (once), on the
  /// thread that makes the call and without the disk's lock, so that it may
  /// change the disk: replacing an entry between the listing and the open
  /// gives the name another inode than the listing told.
  void before(Op op, const std::string& path, std::function<void()> action, int nth = 1);

  // ---- The log.

  /// Every call so far, in the order they took the lock.
  std::vector<Call> calls() const {
    Lock lock(mutex_);
    return calls_;
  }
  /// The calls `op`, on `path` (as in a Fault) or on any path.
  std::vector<Call> calls(Op op, const std::string& path = "") const;
  std::size_t count(Op op, const std::string& path = "") const { return calls(op, path).size(); }
  /// How many calls the log holds: where the next call will stand in it.
  std::size_t logged() const {
    Lock lock(mutex_);
    return calls_.size();
  }
  /// The log, one call a line, for a failing test to show.
  std::string log() const;
  /// The handles open now (the current directory aside).
  std::size_t open_handles() const {
    Lock lock(mutex_);
    return handles_.size();
  }
  /// The most handles that were open at once.
  std::size_t peak_handles() const {
    Lock lock(mutex_);
    return peak_handles_;
  }
  /// Calls on handles that are not open, or not of the kind the call takes
  /// (a file closed twice, a directory read as a file), and closing the current directory.
  std::vector<std::string> misuses() const {
    Lock lock(mutex_);
    return misuses_;
  }
  /// `path` as the log names it: absolute, with "." and ".." taken out.
  /// (The current directory never changes, so this needs no lock.)
  std::string key(const std::string& path) const;

  // ---- The interface.

  Handle current_directory() override;
  Handle open_directory(const std::string& path, SystemError* error) override;
  Handle open_subdirectory(Handle dir, const std::string& name, SystemError* error) override;
  bool list(Handle dir, EntrySink& sink, SystemError* error) override;
  void close_directory(Handle dir) override;
  bool look_up(Handle dir, const std::string& name, bool follow, Lookup* found, SystemError* error) override;
  Handle open_file(Handle dir, const std::string& name, Access access, bool follow, FileInfo* info,
                   SystemError* error) override;
  std::int64_t read_at(Handle file, std::uint8_t* data, std::size_t size, std::int64_t offset,
                       SystemError* error) override;
  bool write_at(Handle file, const std::uint8_t* data, std::size_t size, std::int64_t offset,
                SystemError* error) override;
  FileLock lock_for_update(Handle file, SystemError* error) override;
  bool describe_file(Handle file, FileInfo* info, SystemError* error) override;
  bool set_last_write(Handle file, const FileTime& time, SystemError* error) override;
  bool close_file(Handle file, SystemError* error) override;
  bool identity_lasts(Handle file) override;
  Handle open_journal(const std::string& path, bool* created, FileInfo* info, SystemError* error) override;
  bool append(Handle file, const char* data, std::size_t size, SystemError* error) override;
  bool flush(Handle file, SystemError* error) override;
  bool flush_directory_of(const std::string& path, SystemError* error) override;
  bool absolute_path(const std::string& path, std::string* absolute, SystemError* error) override;
  bool opened_path(Handle file, std::string* path, SystemError* error) override;

 private:
  using Lock = std::unique_lock<std::mutex>;
  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  using Chain = std::vector<NodePtr>;  // the directories from the root down, the last one the one meant
  struct Open {
    bool directory = false;
    NodePtr node;
    Chain chain;       // directories: the way down from the root, for ".." and relative names
    std::string path;  // as the log names it
    Access access = Access::read;
    std::string own_path = {};  // a file's: where it was found, links resolved
  };
  struct Hook {
    Op op;
    std::string path;
    int nth;
    int seen = 0;
    std::function<void()> action;
  };
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  // One entry of a listing, as it is handed to the sink.
  struct Listed {
    std::string name;
    EntryKind kind;
    bool hidden;
    std::uint64_t inode;
  };
  // Where a path leads: the entry it names (null if none), its folder and its name there.
  struct Resolved {
    NodePtr node;
    Chain chain;  // down to the folder that holds the entry
    std::string name;
  };

  FakeFileSystem& put(const std::string& path, NodePtr node);
  Chain chain_of(const std::string& path) const;
  Chain make_directories(const std::string& path);
  bool resolve(const Chain& start, const std::string& path, bool follow_last, Resolved* found,
               SystemError* error) const;
  const Node* node_at(const std::string& path) const;
  NodePtr new_node(EntryKind kind, const Attributes& marks);

  // Logs a call after running the hooks due (without `lock`, which the
  // caller holds and gets back); returns its place in the log.
  std::size_t begin(Lock& lock, Op op, const std::string& path);
  // The fault armed for the call logged at `call`, if any.
  const Fault* fault_for(std::size_t call);
  bool failed(std::size_t call, ErrorKind kind, const std::string& reason, SystemError* error);
  bool failed(std::size_t call, const Fault& fault, SystemError* error) {
    return failed(call, fault.kind, fault.reason, error);
  }
  Open* handle(Handle h, bool directory, const char* call, std::size_t logged, SystemError* error);
  const Chain* directory_chain(Handle dir, const char* call, std::size_t logged, SystemError* error);
  std::string handle_path(Handle h) const;
  std::string path_in(Handle dir, const std::string& name) const;
  std::string path_of(const Chain& chain, const std::string& name) const;
  Handle add(Open open);
  void describe(const Node& node, FileInfo* info) const;
  FileTime tick();
  void misuse(const std::string& what) { misuses_.push_back(what); }

  // Guards everything below. The public calls take it; the private ones
  // run under it. Never held while a hook runs or a sink takes entries.
  mutable std::mutex mutex_;
  NodePtr root_;
  Chain current_;
  std::string current_path_;
  std::map<Handle, Open> handles_;
  Handle next_handle_ = 3;
  std::vector<Call> calls_;
  std::vector<Armed> faults_;
  std::vector<Hook> hooks_;
  std::vector<std::string> misuses_;
  std::uint64_t next_inode_ = 1000;
  std::int64_t next_time_ = 0;
  std::int64_t writes_ = 0;
  struct LockHeld {
    int times = 0;
    std::function<void()> release;
  };
  std::map<std::string, LockHeld> locks_held_;  // by key(path)
  bool refuse_read_only_ = false;
  bool inodes_listed_ = true;
  bool identity_lasts_ = true;
  std::uint64_t device_ = DEVICE;
  std::uint64_t listed_inode_ = 0;  // told for every listed entry, where not 0
  std::size_t read_limit_ = 0;
  std::size_t peak_handles_ = 0;
};

/// The handle the fake gives its current directory.
inline constexpr Handle FAKE_CURRENT_DIRECTORY = 1;

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_FAKE_FILE_SYSTEM_H_
