// The inodes of the files in hand, as their listings told them: a file
// named again while it is in hand is known at once, before any thread opens it.
#ifndef HALDRIX_CLI_INODE_SET_H_
#define HALDRIX_CLI_INODE_SET_H_

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace haldrix {

/// A set of nonzero inodes, each held any number of times, of fixed
/// room: open addressing, so that adding and removing allocate nothing.
class InodeSet {
 public:
  /// Room for `most` inodes at once.
  explicit InodeSet(std::size_t most) : places_(std::bit_ceil(std::max<std::size_t>(most * 2, 8))) {}

  /// True if `inode` is held.
  bool contains(std::uint64_t inode) const {
    for (std::size_t at = home(inode);; at = next(at)) {
      if (places_[at].inode == inode) return true;
      if (places_[at].inode == 0) return false;
    }
  }
  /// Holds `inode` once more.
  void add(std::uint64_t inode) {
    assert(inode != 0 && held_ < places_.size() / 2);
    std::size_t at = home(inode);
    while (places_[at].inode != 0 && places_[at].inode != inode) at = next(at);
    if (places_[at].inode == 0) ++held_;
    places_[at].inode = inode;
    ++places_[at].count;
  }
  /// Holds `inode` once less; it must be held.
  void remove(std::uint64_t inode) {
    std::size_t at = home(inode);
    while (places_[at].inode != inode) {
      assert(places_[at].inode != 0);
      at = next(at);
    }
    if (--places_[at].count > 0) return;
    // Moves back each later inode of the run that would no longer be found past the hole.
    std::size_t hole = at;
    places_[hole] = {};
    --held_;
    for (std::size_t look = next(hole); places_[look].inode != 0; look = next(look)) {
      std::size_t want = home(places_[look].inode);
      bool reachable = hole <= look ? (want > hole && want <= look) : (want > hole || want <= look);
      if (reachable) continue;
      places_[hole] = places_[look];
      places_[look] = {};
      hole = look;
    }
  }
  /// How many different inodes are held.
  std::size_t size() const { return held_; }

 private:
  struct Place {
    std::uint64_t inode = 0;
    std::uint32_t count = 0;
  };
  std::size_t home(std::uint64_t inode) const {
    return static_cast<std::size_t>((inode * 0x9E3779B97F4A7C15u) >> 32) & (places_.size() - 1);
  }
  std::size_t next(std::size_t at) const { return (at + 1) & (places_.size() - 1); }

  std::vector<Place> places_;
  std::size_t held_ = 0;
};

}  // namespace haldrix

#endif  // HALDRIX_CLI_INODE_SET_H_
