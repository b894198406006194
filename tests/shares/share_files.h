// The trees the share tests make on a server, and what they expect of them after a run.
#ifndef HALDRIX_TESTS_SHARES_SHARE_FILES_H_
#define HALDRIX_TESTS_SHARES_SHARE_FILES_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "screen_object/screen_object.h"
#include "tests/omf_builder.h"
#include "tests/run_tool.h"
#include "tests/shares/share.h"
#include "tests/test_files.h"

namespace haldrix::testing {

/// What a file of a tree was when it was made: its bytes and last-write time.
struct Made {
  Bytes bytes;
  struct timespec mtime;
  bool convertible = false;  // a run writes it, so its time is kept as the share can
};

/// The files of a tree by their paths within it.
using Tree = std::map<std::string, Made>;

/// Gives `path` the last-write time `mtime`, to the nanosecond.
inline void set_time(const fs::path& path, const struct timespec& mtime) {
  struct timespec times[2] = {{1000000000, 0}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// The last-write time of `path`, as its own disk tells it.
inline struct timespec time_of(const fs::path& path) { return stat_of(path).st_mtim; }

/// Nanoseconds since 1970.
inline long long nanoseconds_of(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

/// `count` files to convert and every other kind beside them, in folders
/// below `root`, each with a last-write time of its own, far in the past,
/// with a nanosecond part no share keeps whole.
inline Tree make_share_tree(const fs::path& root, int count = 12) {
  Bytes cut = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'});
  cut.resize(40);  // ends inside the header
  const Bytes pre_l = sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'});
  std::vector<std::pair<std::string, Bytes>> files = {
      {"b.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 0})},
      {"c.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'x'})},
      {"t.obj", ObjectBuilder().text("A text\n").bytes()},
      {"m.obj", sample_object_module()},
      {"Mixed Case.OBJ", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'T'})},
      {"sub/cut.obj", cut},
      {"sub/deeper/e.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'x'})},
      {"sub/f.obj", sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 1, 0})},
  };
  for (int i = 0; i < count; ++i) {
    files.emplace_back((i % 3 == 0 ? "sub/n" : "n") + std::to_string(i) + ".obj",
                       sample_screen_object({SCREEN_OBJECT_SIGNATURE, 1, 0, 'L'}));
  }
  Tree tree;
  long long i = 0;
  for (const auto& [name, bytes] : files) {
    write_file(root / name, bytes);
    struct timespec mtime = {static_cast<time_t>(946684800 + i * 86461), static_cast<long>(123456789 - i * 1001)};
    set_time(root / name, mtime);
    bool convertible = name == "c.obj" || name == "Mixed Case.OBJ" || name == "sub/deeper/e.obj" || bytes == pre_l;
    tree[name] = Made{bytes, time_of(root / name), convertible};
    ++i;
  }
  return tree;
}

/// Whether a time on the server is `was` as a share that keeps `precision`
/// nanoseconds can keep it.
inline bool kept_as_the_share_can(const struct timespec& now, const struct timespec& was, long long precision) {
  long long difference = nanoseconds_of(now) - nanoseconds_of(was);
  return difference > -precision && difference < precision;
}

/// Expects every file of `tree` on the server at `root` to hold `bytes`;
/// one no run writes to keep its time to the nanosecond, one a run writes
/// to keep it to `precision`. Waits up to a minute for a client that writes back late
/// (`settle` seconds or more).
inline void expect_on_server(const fs::path& root, const Tree& tree, const std::map<std::string, Bytes>& bytes,
                             long long precision, int settle) {
  auto holds = [&](const std::string& name) {
    const Made& was = tree.at(name);
    const Bytes& want = bytes.at(name);
    if (read_file(root / name) != want) return false;
    struct timespec now = time_of(root / name);
    return was.convertible ? kept_as_the_share_can(now, was.mtime, precision)
                           : nanoseconds_of(now) == nanoseconds_of(was.mtime);
  };
  if (settle > 0) {
    eventually(60 + settle, [&] {
      for (const auto& [name, was] : tree) {
        if (!holds(name)) return false;
      }
      return true;
    });
  }
  for (const auto& [name, was] : tree) {
    EXPECT_EQ(read_file(root / name), bytes.at(name)) << name;
    struct timespec now = time_of(root / name);
    EXPECT_TRUE(holds(name)) << name << ": the server holds " << now.tv_sec << "." << now.tv_nsec << ", made with "
                             << was.mtime.tv_sec << "." << was.mtime.tv_nsec;
  }
}

}  // namespace haldrix::testing

#endif  // HALDRIX_TESTS_SHARES_SHARE_FILES_H_
