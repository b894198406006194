/*
 * Keeps a whole disk in memory for tests: a tree of shared nodes, a table of open handles, a log
 * of calls, and armed faults and hooks. Describing calls shape the tree, creating parent folders
 * as needed. The logged interface calls start in begin(), which runs due hooks and adds the log
 * entry; those given a handle then check it, armed faults are consulted, and only then is the tree
 * read or changed. Handles hold the node itself, so a file stays readable through its handle after
 * its name is removed or replaced. One mutex guards all of this state, and is let go while hooks,
 * lock releases and listing sinks run, because they may call back into the disk.
 */
#include "tests/fake_file_system.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace haldrix::testing {

// One type serves every kind of entry: `bytes` matters for files, `target` for links, `entries`
// and `by_name` for directories. A node does not know its name, so several names can share it, as
// same_file() arranges.
struct FakeFileSystem::Node {
  EntryKind kind = EntryKind::other;
  std::vector<std::uint8_t> bytes;
  bool read_only = false;
  bool hidden = false;
  FileTime last_write;
  std::uint64_t inode = 0;
  std::string target;                                     // a link's
  std::vector<std::pair<std::string, NodePtr>> entries;  // a directory's, in the order they were made
  // Must change together with `entries`: list() walks the one and resolve() asks the other, so a
  // name in only one of them would be listed but never found, or the reverse.
  std::unordered_map<std::string, NodePtr> by_name;       // the same, to find one in a folder of thousands

  NodePtr find(const std::string& name) const {
    auto found = by_name.find(name);
    return found == by_name.end() ? nullptr : found->second;
  }
  // Puts `node` under `name`: in the place of what had the name, else last.
  void put(const std::string& name, NodePtr node) {
    // The map gets a copy of the pointer, since the branch for a new name still has to move `node`
    // into `entries`.
    auto [place, added] = by_name.insert_or_assign(name, node);
    if (added) {
      entries.emplace_back(name, std::move(node));
      return;
    }
    // A replaced name keeps its position, so putting a file again does not change the order of a
    // listing. The map already holds the new node, and `place` leads to it.
    for (auto& entry : entries) {
      if (entry.first == name) entry.second = place->second;
    }
  }
  // Takes the entry `name` out.
  void erase(const std::string& name) {
    // Leaves before the walk through the whole folder when the name was not there.
    if (by_name.erase(name) == 0) return;
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
  }
};

namespace {

// Indexed by the numeric value of Op, so the order here must follow the order of the enumerators;
// a new Op needs its name at the same position.
const char* const OP_NAMES[] = {
    "current_directory", "open_directory", "open_subdirectory", "list",   "close_directory",    "look_up",
    "open_file",         "read_at",        "write_at",          "set_last_write", "close_file", "open_journal",
    "append",            "flush",          "flush_directory_of", "absolute_path",  "opened_path",
};

// These are worded as Linux words ENOENT, ENOTDIR, ELOOP, EISDIR, EACCES and EBADF.
const char* const MISSING = "No such file or directory";
const char* const NOT_DIRECTORY = "Not a directory";
const char* const LINK_LOOP = "Too many levels of symbolic links";  // ELOOP: what O_NOFOLLOW meets at a link
const char* const IS_DIRECTORY = "Is a directory";
const char* const PERMISSION = "Permission denied";
const char* const BAD_HANDLE = "Bad file descriptor";

// Splits at each slash and keeps the empty pieces: "/a//b" gives "", "a", "", "b", and "" gives
// one empty piece. Callers have to skip the empty ones themselves.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash find() gives npos, which min() turns into the end of the text;
    // `start` then lands past the end and the loop stops.
    std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// `path` taken from `base` (unless absolute), with "." and ".." taken out by their spelling alone.
std::string normalized(const std::string& base, const std::string& path) {
  // Links are not looked at, so the result may name another place than resolve() reaches for the
  // same path. From "/w", "a/../b" becomes "/w/b" even where "a" is a link. The result starts with
  // a slash and, except for the root, does not end with one; code that cuts it at the last slash
  // relies on that.
  std::vector<std::string> kept;
  auto take = [&kept](const std::string& text) {
    for (const std::string& part : components(text)) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // At the root ".." has nothing to take away and is dropped, as "/.." is "/".
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(part);
    }
  };
  if (path.empty() || path[0] != '/') take(base);
  take(path);
  std::string joined;
  for (const std::string& part : kept) joined += "/" + part;
  return joined.empty() ? "/" : joined;
}

// True for an empty list as well. resolve() uses it to tell whether a name is the last that
// counts: in "a/." or "a/" that is "a". A ".." does not pass, because it still moves.
bool only_dots(const std::deque<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty() || p == "."; });
}

const char* access_name(Access access) {
  switch (access) {
    case Access::update: return "update";
    case Access::probe: return "probe";
    case Access::read: return "read";
  }
  return "?";
}

}  // namespace

const char* op_name(Op op) { return OP_NAMES[static_cast<std::size_t>(op)]; }

// The root has to exist before any path can be walked. The current directory is kept both as text,
// for spelling paths, and as a chain of nodes, for resolving them.
FakeFileSystem::FakeFileSystem(const std::string& current) {
  root_ = new_node(EntryKind::directory, {});
  current_path_ = normalized("/", current);
  current_ = make_directories(current_path_);
}

// ---- Describing the disk.

FakeFileSystem::NodePtr FakeFileSystem::new_node(EntryKind kind, const Attributes& marks) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->read_only = marks.read_only;
  node->hidden = marks.hidden;
  // Each node takes the next number, even when its time is given, and so gets its own time, an
  // hour and a nanosecond after the node before. For n = 2 that is 981180306 s and 123456791 ns.
  std::int64_t n = next_time_++;
  node->last_write = marks.last_write ? *marks.last_write
                                      : FileTime{981173106 + 3600 * n, static_cast<std::uint32_t>(123456789 + n)};
  // An inode of 0 in the marks asks for the next free number; a given one is used as it is and
  // does not move the counter.
  node->inode = marks.inode != 0 ? marks.inode : next_inode_++;
  return node;
}

// The directories from the root to `path` (absolute, normalized); empty if there is none.
FakeFileSystem::Chain FakeFileSystem::chain_of(const std::string& path) const {
  // Starts with the root, so "" and "/" both give a chain of one, and an empty chain can only mean
  // that there is no such directory. Links are not followed: a link on the way counts as no
  // directory.
  Chain chain{root_};
  for (const std::string& part : components(path)) {
    if (part.empty()) continue;
    NodePtr next = chain.back()->find(part);
    if (!next || next->kind != EntryKind::directory) return {};
    chain.push_back(next);
  }
  return chain;
}

// The same, making the directories that are not there.
FakeFileSystem::Chain FakeFileSystem::make_directories(const std::string& path) {
  // When this throws, the tree is unchanged: below the first folder newly made nothing exists yet,
  // so an entry in the way can only be met before anything was added.
  Chain chain{root_};
  for (const std::string& part : components(path)) {
    if (part.empty()) continue;
    NodePtr next = chain.back()->find(part);
    if (!next) {
      next = new_node(EntryKind::directory, {});
      chain.back()->put(part, next);
    }
    if (next->kind != EntryKind::directory) {
      throw std::invalid_argument("fake disk: '" + path + "' runs through something that is no folder");
    }
    chain.push_back(next);
  }
  return chain;
}

// Expects the lock to be held. A relative path counts from the current directory, and whatever had
// the name before is replaced.
FakeFileSystem& FakeFileSystem::put(const std::string& path, NodePtr node) {
  std::string whole = key(path);
  if (whole == "/") throw std::invalid_argument("fake disk: the root cannot be replaced");
  std::size_t slash = whole.rfind('/');
  // For "/a.obj" the part before the slash is "", which make_directories() takes as the root.
  Chain chain = make_directories(whole.substr(0, slash));
  std::string name = whole.substr(slash + 1);
  chain.back()->put(name, std::move(node));
  return *this;
}

// Putting a file over an existing one makes a new node, with a new inode unless the marks give
// one. Handles open on the old file go on seeing the old bytes.
FakeFileSystem& FakeFileSystem::file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                     const Attributes& marks) {
  Lock lock(mutex_);
  NodePtr node = new_node(EntryKind::file, marks);
  node->bytes = bytes;
  return put(path, std::move(node));
}

FakeFileSystem& FakeFileSystem::directory(const std::string& path, const Attributes& marks) {
  Lock lock(mutex_);
  std::string whole = key(path);
  Chain existing = chain_of(whole);
  // A directory already there keeps its contents, inode and time; only its two flags are taken
  // from the marks. Replacing the node would lose everything below it.
  if (!existing.empty()) {
    existing.back()->hidden = marks.hidden;
    existing.back()->read_only = marks.read_only;
    return *this;
  }
  return put(path, new_node(EntryKind::directory, marks));
}

FakeFileSystem& FakeFileSystem::link(const std::string& path, const std::string& target, const Attributes& marks) {
  Lock lock(mutex_);
  NodePtr node = new_node(EntryKind::link, marks);
  // Stored as spelled and not checked, so a link may point nowhere or at itself; resolve() finds
  // out when it follows it.
  node->target = target;
  return put(path, std::move(node));
}

// Gives one node a second name, like a hard link: both names show the same inode, and bytes
// written through either appear under both. Throws unless `existing` names a file itself; a link
// there is not followed.
FakeFileSystem& FakeFileSystem::same_file(const std::string& path, const std::string& existing) {
  Lock lock(mutex_);
  std::string whole = key(existing);
  std::size_t slash = whole.rfind('/');
  Chain chain = chain_of(whole.substr(0, slash));
  NodePtr node = chain.empty() ? nullptr : chain.back()->find(whole.substr(slash + 1));
  if (!node || node->kind != EntryKind::file) throw std::invalid_argument("fake disk: no file '" + existing + "'");
  return put(path, node);
}

FakeFileSystem& FakeFileSystem::other(const std::string& path, const Attributes& marks) {
  Lock lock(mutex_);
  return put(path, new_node(EntryKind::other, marks));
}

// Takes away only the name. The node lives on while a handle or another name holds it, and a path
// that is not there is quietly ignored.
FakeFileSystem& FakeFileSystem::remove(const std::string& path) {
  Lock lock(mutex_);
  std::string whole = key(path);
  std::size_t slash = whole.rfind('/');
  Chain chain = chain_of(whole.substr(0, slash));
  if (chain.empty()) return *this;
  chain.back()->erase(whole.substr(slash + 1));
  return *this;
}

// ---- Looking at it.

std::string FakeFileSystem::key(const std::string& path) const { return normalized(current_path_, path); }

// Expects the lock to be held, and the pointer must not be used after it is released: the tree
// owns the node, and another call may drop it. A link at the end of the path is returned itself,
// not its target.
const FakeFileSystem::Node* FakeFileSystem::node_at(const std::string& path) const {
  std::string whole = key(path);
  // The root has no parent in which its name could be looked up.
  if (whole == "/") return root_.get();
  std::size_t slash = whole.rfind('/');
  Chain chain = chain_of(whole.substr(0, slash));
  return chain.empty() ? nullptr : chain.back()->find(whole.substr(slash + 1)).get();
}

bool FakeFileSystem::exists(const std::string& path) const {
  Lock lock(mutex_);
  return node_at(path) != nullptr;
}

// A missing path also gives `other`; exists() tells the two apart.
EntryKind FakeFileSystem::kind(const std::string& path) const {
  Lock lock(mutex_);
  const Node* node = node_at(path);
  return node ? node->kind : EntryKind::other;
}

// Empty for a missing path, for anything but a file, and for an empty file alike.
std::vector<std::uint8_t> FakeFileSystem::bytes(const std::string& path) const {
  Lock lock(mutex_);
  const Node* node = node_at(path);
  return node && node->kind == EntryKind::file ? node->bytes : std::vector<std::uint8_t>{};
}

FileTime FakeFileSystem::last_write(const std::string& path) const {
  Lock lock(mutex_);
  const Node* node = node_at(path);
  return node ? node->last_write : FileTime{};
}

std::uint64_t FakeFileSystem::inode(const std::string& path) const {
  Lock lock(mutex_);
  const Node* node = node_at(path);
  return node ? node->inode : 0;
}

// ---- Faults, hooks and the log.

void FakeFileSystem::fail(Fault fault) {
  Lock lock(mutex_);
  // Spelled as the log spells paths, because fault_for() compares plain text. An empty path stays
  // empty and matches any call; key() would have turned it into the current directory.
  if (!fault.path.empty()) fault.path = key(fault.path);
  faults_.push_back(Armed{std::move(fault)});
}

// Arms `action` to run just before the nth call of `op` on `path`, counted from here on, and only
// once. Unlike in fail(), an empty path means the current directory, not any path.
void FakeFileSystem::before(Op op, const std::string& path, std::function<void()> action, int nth) {
  Lock lock(mutex_);
  hooks_.push_back(Hook{op, key(path), nth, 0, std::move(action)});
}

// Returns copies in the order of the log. An empty path asks for the calls on all paths.
std::vector<Call> FakeFileSystem::calls(Op op, const std::string& path) const {
  Lock lock(mutex_);
  std::string wanted = path.empty() ? "" : key(path);
  std::vector<Call> found;
  for (const Call& call : calls_) {
    if (call.op == op && (wanted.empty() || call.path == wanted)) found.push_back(call);
  }
  return found;
}

std::string FakeFileSystem::log() const {
  Lock lock(mutex_);
  std::string text;
  for (const Call& call : calls_) {
    text += op_name(call.op);
    text += ' ' + call.path;
    if (call.op == Op::open_file) text += std::string(" ") + access_name(call.access) + (call.follow ? " follow" : "");
    if (call.op == Op::read_at || call.op == Op::write_at) {
      text += " at " + std::to_string(call.offset) + " size " + std::to_string(call.size);
    }
    if (call.op == Op::set_last_write) {
      text += " to " + std::to_string(call.time.seconds) + "." + std::to_string(call.time.nanoseconds);
    }
    text += call.ok ? " -> ok\n" : " -> failed\n";
  }
  // Misuses come after all calls, whenever they happened, so a test that compares the whole text
  // also notices a handle used wrongly.
  for (const std::string& what : misuses_) text += "MISUSE: " + what + "\n";
  return text;
}

// Opens every logged call and returns the index of its entry. An index is used because the log may
// grow and move its entries while a call is under way. Callers must look at handles and nodes only
// after this returns, since a hook may have changed them.
std::size_t FakeFileSystem::begin(Lock& lock, Op op, const std::string& path) {
  // Collected first and run after the loop: an action may arm another hook, and growing `hooks_`
  // during the walk would break the iteration.
  std::vector<std::function<void()>> due;
  for (Hook& hook : hooks_) {
    if (hook.op != op || hook.path != path) continue;
    // Equality makes a hook fire at one call only: with nth = 2 the first match counts to 1, the
    // second fires, the third counts to 3 and passes by.
    if (++hook.seen == hook.nth && hook.action) {
      due.push_back(std::move(hook.action));
      hook.action = nullptr;
    }
  }
  if (!due.empty()) {
    // Run without the lock, as another process would change the disk: the action may describe it afresh.
    lock.unlock();
    for (auto& action : due) action();
    lock.lock();
  }
  // Logged after the hooks have run, so calls made by a hook stand before the call it was waiting
  // for. The entry counts as ok until failed() says otherwise.
  calls_.push_back(Call{op, path});
  calls_.back().ok = true;
  return calls_.size() - 1;
}

// Returns the fault that hits this call, or null. The pointer leads into `faults_`, so it holds
// only while the lock is kept and no fault is added; list() takes a copy for that reason.
const Fault* FakeFileSystem::fault_for(std::size_t call) {
  const Fault* firing = nullptr;
  for (Armed& armed : faults_) {
    const Fault& fault = armed.fault;
    if (fault.op != calls_[call].op || (!fault.path.empty() && fault.path != calls_[call].path)) continue;
    // Counts for every fault that matches, even when an earlier one already fires. With two faults
    // on the same call, nth 1 and nth 2, the first call meets the first and the second call the
    // second.
    ++armed.seen;
    // The fault armed first wins when several are due; nth = 0 fires at every matching call.
    if (firing == nullptr && (fault.nth == 0 || armed.seen == fault.nth)) firing = &fault;
  }
  return firing;
}

// Marks the log entry and fills `error` together, so the two cannot disagree. It returns false so
// that callers can return it directly. `reason` may be the text already in `error`, as when a
// failure of resolve() is passed on.
bool FakeFileSystem::failed(std::size_t call, ErrorKind kind, const std::string& reason, SystemError* error) {
  calls_[call].ok = false;
  error->kind = kind;
  error->reason = reason;
  return false;
}

// ---- Paths and handles.

bool FakeFileSystem::resolve(const Chain& start, const std::string& path, bool follow_last, Resolved* found,
                             SystemError* error) const {
  *found = Resolved{};
  // A deque, because following a link puts the parts of its target in front of what is left.
  auto parts_of = [](const std::string& text) {
    std::vector<std::string> split = components(text);
    return std::deque<std::string>(split.begin(), split.end());
  };
  std::deque<std::string> parts = parts_of(path);
  // The chain holds the directories from the root to where the walk stands, so ".." can step back
  // without nodes knowing their parents.
  Chain chain = !path.empty() && path[0] == '/' ? Chain{root_} : start;
  int links = 0;
  while (!parts.empty()) {
    std::string name = std::move(parts.front());
    parts.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Goes back along the directories really walked. After a link this is the parent of its
      // target, not the folder the link lies in.
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const Node& dir = *chain.back();
    // Reached when the path goes on through a file: for "a.obj/x" the file was added to the chain,
    // and looking up "x" in it fails here.
    if (dir.kind != EntryKind::directory) {
      *error = SystemError{ErrorKind::not_directory, NOT_DIRECTORY};
      return false;
    }
    bool last = only_dots(parts);
    NodePtr child = dir.find(name);
    if (!child) {
      // When only the last name is missing, its folder and name are still handed back, so that
      // open_journal() can create the file there. A name missing further up leaves `found` empty.
      if (last) {
        found->chain = chain;
        found->name = name;
      }
      *error = SystemError{ErrorKind::missing, MISSING};
      return false;
    }
    // A link on the way is always followed; one at the end only if asked, otherwise the link
    // itself is the result.
    if (child->kind == EntryKind::link && (!last || follow_last)) {
      // Counted over the whole path, so a link to itself ends at the 41st step instead of running
      // forever.
      if (++links > 40) {
        *error = SystemError{ErrorKind::link, LINK_LOOP};
        return false;
      }
      // For "l/x" with "l" pointing to "d/e", the parts left become "d", "e", "x". A relative
      // target goes on from the folder holding the link, where the chain still ends; an absolute
      // one starts over at the root.
      std::deque<std::string> target = parts_of(child->target);
      parts.insert(parts.begin(), target.begin(), target.end());
      if (!child->target.empty() && child->target[0] == '/') chain = Chain{root_};
      continue;
    }
    if (last) {
      // The node found is not part of the chain, which ends at the folder holding it. Callers that
      // open a directory add it themselves.
      found->node = child;
      found->chain = chain;
      found->name = name;
      return true;
    }
    chain.push_back(child);
  }
  // The path ends at a directory already on the way: "", "/", "scr/..".
  found->node = chain.back();
  // Leaves the chain at the parent, as the other successful return does. For the root it becomes
  // empty, and `name` stays empty in either case.
  chain.pop_back();
  found->chain = chain;
  return true;
}

// Works for a closed or unknown handle too, because begin() needs a path for the log before the
// handle has been checked.
std::string FakeFileSystem::handle_path(Handle h) const {
  auto open = handles_.find(h);
  return h == FAKE_CURRENT_DIRECTORY ? current_path_ : open != handles_.end() ? open->second.path : "(not open)";
}

// For a handle that is not open this gives "/(not open)/a.obj", which serves only the log.
std::string FakeFileSystem::path_in(Handle dir, const std::string& name) const {
  return normalized(handle_path(dir), name);
}

// The path of the entry `name` in the last directory of `chain`, by the names the directories have.
std::string FakeFileSystem::path_of(const Chain& chain, const std::string& name) const {
  // Finds each directory's name by looking for its node in the one above, so the links taken on
  // the way do not show: a file reached through a link to "/disk" comes out as "/disk/a.obj".
  std::string path;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    for (const auto& [entry, node] : chain[i - 1]->entries) {
      if (node == chain[i]) {
        path += "/" + entry;
        break;
      }
    }
  }
  return path + "/" + name;
}

// Accepts only an open handle of the kind asked for. Anything else is noted as a misuse and fails
// the call; otherwise the log entry receives the path and inode the handle was opened with or now
// has.
FakeFileSystem::Open* FakeFileSystem::handle(Handle h, bool directory, const char* call, std::size_t logged,
                                             SystemError* error) {
  auto open = handles_.find(h);
  if (open == handles_.end() || open->second.directory != directory) {
    misuse(std::string(call) + " on handle " + std::to_string(h) +
           (open == handles_.end() ? ", which is not open" : directory ? ", a file" : ", a directory"));
    failed(logged, ErrorKind::other, BAD_HANDLE, error);
    return nullptr;
  }
  calls_[logged].path = open->second.path;
  calls_[logged].inode = open->second.node->inode;
  return &open->second;
}

const FakeFileSystem::Chain* FakeFileSystem::directory_chain(Handle dir, const char* call, std::size_t logged,
                                                              SystemError* error) {
  // The current directory is never opened and has no entry in the table, so it has to be answered
  // before handle() would call it a misuse.
  if (dir == FAKE_CURRENT_DIRECTORY) return &current_;
  Open* open = handle(dir, true, call, logged, error);
  return open ? &open->chain : nullptr;
}

Handle FakeFileSystem::add(Open open) {
  // Numbers count up and are not given out again when a handle is closed, so using a closed handle
  // is noticed instead of reaching a newer file.
  Handle h = next_handle_++;
  handles_.emplace(h, std::move(open));
  // Remembers the most handles open at any one time.
  peak_handles_ = std::max(peak_handles_, handles_.size());
  return h;
}

// Reports the node's own inode whatever list() is set to tell, which lets a test have a file open
// as another inode than the one listed.
void FakeFileSystem::describe(const Node& node, FileInfo* info) const {
  info->kind = node.kind;
  info->read_only = node.read_only;
  info->size = static_cast<std::int64_t>(node.bytes.size());
  info->last_write = node.last_write;
  info->device = device_;
  info->inode = node.inode;
}

// Each write moves the clock one second on, so two writes never leave the same time, and tests do
// not depend on the real clock.
FileTime FakeFileSystem::tick() {
  return FileTime{FIRST_WRITE_TIME.seconds + writes_++, FIRST_WRITE_TIME.nanoseconds};
}

// ---- The interface.

Handle FakeFileSystem::current_directory() {
  Lock lock(mutex_);
  begin(lock, Op::current_directory, current_path_);
  return FAKE_CURRENT_DIRECTORY;
}

Handle FakeFileSystem::open_directory(const std::string& path, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::open_directory, key(path));
  // The comma runs failed() for its effect on the log and `error`, then yields NO_HANDLE as the
  // value returned.
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error), NO_HANDLE;
  Resolved found;
  // Resolves the path as given, not the spelled-out key(): where links are involved, ".." has to
  // be walked.
  if (!resolve(current_, path, true, &found, error)) return failed(call, error->kind, error->reason, error), NO_HANDLE;
  if (found.node->kind != EntryKind::directory) return failed(call, ErrorKind::not_directory, NOT_DIRECTORY, error), NO_HANDLE;
  Chain chain = found.chain;
  // Completed down to the directory itself, as it is where later names given with this handle
  // start from.
  chain.push_back(found.node);
  return add(Open{true, found.node, std::move(chain), key(path)});
}

Handle FakeFileSystem::open_subdirectory(Handle dir, const std::string& name, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::open_subdirectory, path_in(dir, name));
  // Checked before the faults, so a call on a bad handle does not use up a fault's count.
  const Chain* chain = directory_chain(dir, "open_subdirectory", call, error);
  if (chain == nullptr) return NO_HANDLE;
  // directory_chain() may have put the directory's own path in the entry. The entry's path has to
  // be back before fault_for() compares it.
  calls_[call].path = path_in(dir, name);
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error), NO_HANDLE;
  Resolved found;
  if (!resolve(*chain, name, false, &found, error)) return failed(call, error->kind, error->reason, error), NO_HANDLE;
  // A link in the last place is refused rather than followed, as O_NOFOLLOW does.
  if (found.node->kind == EntryKind::link) return failed(call, ErrorKind::link, LINK_LOOP, error), NO_HANDLE;
  if (found.node->kind != EntryKind::directory) return failed(call, ErrorKind::not_directory, NOT_DIRECTORY, error), NO_HANDLE;
  Chain down = found.chain;
  down.push_back(found.node);
  return add(Open{true, found.node, std::move(down), calls_[call].path});
}

bool FakeFileSystem::list(Handle dir, EntrySink& sink, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::list, handle_path(dir));
  // Holds the directory itself, so the listing has something to read whatever happens to its name
  // or handle.
  NodePtr node;
  if (dir == FAKE_CURRENT_DIRECTORY) {
    node = current_.back();
  } else if (Open* open = handle(dir, true, "list", call, error)) {
    node = open->node;
  } else {
    return false;
  }
  std::optional<Fault> fault;
  // Copied, because the lock is released below and a fault armed meanwhile could move the one
  // pointed to.
  if (const Fault* armed = fault_for(call)) fault = *armed;
  // A copy, handed over without the lock: what the sink asks of the disk while it reads may change the folder.
  std::vector<Listed> entries;
  for (const auto& [name, entry] : node->entries) {
    // Three cases: 0 when the disk tells no inodes, one fixed number for every entry when
    // `listed_inode_` is set, else the true inode.
    std::uint64_t told = !inodes_listed_ ? 0 : listed_inode_ != 0 ? listed_inode_ : entry->inode;
    entries.push_back(Listed{name, entry->kind, entry->hidden, told});
  }
  lock.unlock();
  std::size_t delivered = 0;
  for (const Listed& entry : entries) {
    // A fault lets `listed` entries through first: with 2 of 4, the sink gets two and then the
    // call fails. If `listed` exceeds what is there, all are delivered and the call still fails.
    if (fault && delivered == fault->listed) break;
    sink.entry(entry.name, entry.kind, entry.hidden, entry.inode);
    ++delivered;
  }
  // Taken again because failed() writes to the log. `call` still names this entry, even if the
  // sink made calls that were logged after it.
  lock.lock();
  if (fault) return failed(call, *fault, error);
  return true;
}

void FakeFileSystem::close_directory(Handle dir) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::close_directory, handle_path(dir));
  if (dir == FAKE_CURRENT_DIRECTORY) {
    misuse("close_directory on the current directory");
    calls_[call].ok = false;
    return;
  }
  // The caller gets no error from this call; a bad handle shows only in the log and among the
  // misuses.
  SystemError ignored;
  if (handle(dir, true, "close_directory", call, &ignored)) handles_.erase(dir);
}

bool FakeFileSystem::look_up(Handle dir, const std::string& name, bool follow, Lookup* found, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::look_up, path_in(dir, name));
  calls_[call].follow = follow;
  const Chain* chain = directory_chain(dir, "look_up", call, error);
  if (chain == nullptr) return false;
  calls_[call].path = path_in(dir, name);
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  Resolved where;
  if (!resolve(*chain, name, follow, &where, error)) return failed(call, error->kind, error->reason, error);
  // The mark of the entry named, a link's own where it is one.
  Resolved named;
  SystemError ignored;
  // Resolved a second time without following, as a hidden link may lead to a visible file and the
  // other way round. Kind and inode come from the first walk.
  bool hidden = resolve(*chain, name, false, &named, &ignored) ? named.node->hidden : where.node->hidden;
  *found = Lookup{where.node->kind, hidden, inodes_listed_ ? where.node->inode : 0};
  return true;
}

Handle FakeFileSystem::open_file(Handle dir, const std::string& name, Access access, bool follow, FileInfo* info,
                                 SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::open_file, path_in(dir, name));
  calls_[call].access = access;
  calls_[call].follow = follow;
  const Chain* chain = directory_chain(dir, "open_file", call, error);
  if (chain == nullptr) return NO_HANDLE;
  calls_[call].path = path_in(dir, name);
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error), NO_HANDLE;
  Resolved found;
  if (!resolve(*chain, name, follow, &found, error)) return failed(call, error->kind, error->reason, error), NO_HANDLE;
  const Node& node = *found.node;
  // Only possible when `follow` is false; otherwise resolve() has gone on to the target or failed.
  if (node.kind == EntryKind::link) return failed(call, ErrorKind::link, LINK_LOOP, error), NO_HANDLE;
  // For reading or probing a directory does open, as open() with O_RDONLY allows; the caller
  // learns the kind from `info`.
  if (node.kind == EntryKind::directory && access == Access::update) {
    return failed(call, ErrorKind::other, IS_DIRECTORY, error), NO_HANDLE;
  }
  // The mark refuses a probe as well as an update, so a probe shows beforehand whether an update
  // could open the file. Without `refuse_read_only_` the mark is only reported.
  if (node.read_only && refuse_read_only_ && access != Access::read) {
    return failed(call, ErrorKind::other, PERMISSION, error), NO_HANDLE;
  }
  describe(node, info);
  calls_[call].inode = node.inode;
  // A file needs no chain, since nothing is resolved from it. Two paths are kept: the one asked
  // for, for the log, and the one with links taken out, for opened_path().
  return add(Open{false, found.node, {}, calls_[call].path, access, path_of(found.chain, found.name)});
}

// Returns the number of bytes read, 0 at or past the end, and -1 on failure.
std::int64_t FakeFileSystem::read_at(Handle file, std::uint8_t* data, std::size_t size, std::int64_t offset,
                                     SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::read_at, handle_path(file));
  calls_[call].offset = offset;
  calls_[call].size = size;
  Open* open = handle(file, false, "read_at", call, error);
  if (open == nullptr) return -1;
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error), -1;
  const std::vector<std::uint8_t>& bytes = open->node->bytes;
  // Has to come before the cast below, which would turn a negative offset into a huge one and make
  // it look like the end of the file.
  if (offset < 0) {
    misuse("read_at at a negative offset");
    return failed(call, ErrorKind::other, "Invalid argument", error), -1;
  }
  if (static_cast<std::size_t>(offset) >= bytes.size()) return 0;
  std::size_t count = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
  // Makes reads come back short, so callers have to loop. Asking 8 bytes at offset 6 of a 10-byte
  // file gives 4, and with a limit of 3 gives 3.
  if (read_limit_ != 0) count = std::min(count, read_limit_);
  std::memcpy(data, bytes.data() + offset, count);
  return static_cast<std::int64_t>(count);
}

namespace {

void put_bytes(std::vector<std::uint8_t>& bytes, const std::uint8_t* data, std::size_t size, std::size_t offset) {
  // The file grows to fit, and a gap is filled with zeros: 2 bytes at offset 10 of a 4-byte file
  // make it 12 long, with bytes 4 to 9 zero.
  if (bytes.size() < offset + size) bytes.resize(offset + size);
  if (size > 0) std::memcpy(bytes.data() + offset, data, size);
}

}  // namespace

bool FakeFileSystem::write_at(Handle file, const std::uint8_t* data, std::size_t size, std::int64_t offset,
                              SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::write_at, handle_path(file));
  calls_[call].offset = offset;
  calls_[call].size = size;
  Open* open = handle(file, false, "write_at", call, error);
  if (open == nullptr) return false;
  if (open->access != Access::update) {
    misuse("write_at on " + open->path + ", which was not opened for update");
    return failed(call, ErrorKind::other, BAD_HANDLE, error);
  }
  if (offset < 0) {
    misuse("write_at at a negative offset");
    return failed(call, ErrorKind::other, "Invalid argument", error);
  }
  Node& node = *open->node;
  const Fault* fault = fault_for(call);
  // A failing write may still leave its beginning on the disk: with `landed` 100 and a size of
  // 512, the first 100 bytes are stored and then the call fails.
  std::size_t landing = fault ? std::min(fault->landed, size) : size;
  put_bytes(node.bytes, data, landing, static_cast<std::size_t>(offset));
  // The time moves only if bytes arrived, also when the call goes on to fail.
  if (landing > 0) node.last_write = tick();
  if (fault) return failed(call, *fault, error);
  return true;
}

// The disk in memory keeps no locks of its own: only those another run is
// made to hold (locked_by_another); the others are given at once.
FileLock FakeFileSystem::lock_for_update(Handle file, SystemError* error) {
  // Carried out of the block below so that it runs without the lock; it may change the disk
  // through the methods that take it.
  std::function<void()> release;
  {
    Lock lock(mutex_);
    auto held = locks_held_.find(handle_path(file));
    if (held == locks_held_.end() || held->second.times == 0) return FileLock::held;
    // Counts down the refusals: with `times` 2 the first two tries find the file busy and the
    // third gets the lock. The release runs within the last refused try, so its changes are there
    // before the next one.
    if (--held->second.times == 0) release = std::move(held->second.release);
  }
  if (release) release();
  error->kind = ErrorKind::busy;
  error->reason = "locked by another run";
  return FileLock::busy;
}

// Takes any open handle, of a file or a directory, and describes the node as it is now. It leaves
// no log entry and meets no faults.
bool FakeFileSystem::describe_file(Handle file, FileInfo* info, SystemError* error) {
  Lock lock(mutex_);
  auto found = handles_.find(file);
  if (found == handles_.end() || found->second.node == nullptr) {
    error->kind = ErrorKind::other;
    error->reason = BAD_HANDLE;
    return false;
  }
  describe(*found->second.node, info);
  return true;
}

bool FakeFileSystem::set_last_write(Handle file, const FileTime& time, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::set_last_write, handle_path(file));
  calls_[call].time = time;
  Open* open = handle(file, false, "set_last_write", call, error);
  if (open == nullptr) return false;
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  // Stored exactly as given, without moving the clock that writes draw from.
  open->node->last_write = time;
  return true;
}

bool FakeFileSystem::close_file(Handle file, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::close_file, handle_path(file));
  if (handle(file, false, "close_file", call, error) == nullptr) return false;
  // As close() does, the handle is gone even when the call fails.
  handles_.erase(file);
  // Asked only now, yet a fault for this path still matches: handle() has copied the path into the
  // log entry.
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  return true;
}

// One answer holds for the whole disk, whichever handle is asked about.
bool FakeFileSystem::identity_lasts(Handle) {
  Lock lock(mutex_);
  return identity_lasts_;
}

// Gives the disk a new device number and every node in the tree a new inode, as if file identities
// did not survive a mount. Names, bytes and times stay.
void FakeFileSystem::remount(std::uint64_t device) {
  Lock lock(mutex_);
  device_ = device;
  std::vector<Node*> waiting{root_.get()};
  while (!waiting.empty()) {
    Node* node = waiting.back();
    waiting.pop_back();
    // A node with two names is visited twice and keeps the later number; both names still share
    // it.
    node->inode = next_inode_++;
    for (auto& entry : node->entries) waiting.push_back(entry.second.get());
  }
}

Handle FakeFileSystem::open_journal(const std::string& path, bool* created, FileInfo* info, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::open_journal, key(path));
  calls_[call].access = Access::update;
  *created = false;
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error), NO_HANDLE;
  Resolved found;
  if (!resolve(current_, path, false, &found, error)) {
    // A missing file is created only if its folder exists: an empty name means that something
    // further up was missing.
    if (error->kind != ErrorKind::missing || found.name.empty()) {
      return failed(call, error->kind, error->reason, error), NO_HANDLE;
    }
    found.node = new_node(EntryKind::file, {});
    // A journal made here counts as a write, so its time comes from the same clock as written
    // bytes, not from the one for described files.
    found.node->last_write = tick();
    found.chain.back()->put(found.name, found.node);
    *created = true;
  }
  const Node& node = *found.node;
  // From here a file just made and one found are treated alike. A link is refused, even one that
  // points to a file.
  if (node.kind == EntryKind::link) return failed(call, ErrorKind::link, LINK_LOOP, error), NO_HANDLE;
  if (node.kind == EntryKind::directory) return failed(call, ErrorKind::other, IS_DIRECTORY, error), NO_HANDLE;
  if (node.read_only && refuse_read_only_) return failed(call, ErrorKind::other, PERMISSION, error), NO_HANDLE;
  describe(node, info);
  return add(Open{false, found.node, {}, key(path), Access::update, key(path)});
}

bool FakeFileSystem::append(Handle file, const char* data, std::size_t size, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::append, handle_path(file));
  calls_[call].size = size;
  Open* open = handle(file, false, "append", call, error);
  if (open == nullptr) return false;
  if (open->access != Access::update) {
    misuse("append to " + open->path + ", which was not opened for update");
    return failed(call, ErrorKind::other, BAD_HANDLE, error);
  }
  Node& node = *open->node;
  const Fault* fault = fault_for(call);
  std::size_t landing = fault ? std::min(fault->landed, size) : size;
  // Noted before the bytes are added, so calls() shows where in the file this piece began.
  calls_[call].offset = static_cast<std::int64_t>(node.bytes.size());
  put_bytes(node.bytes, reinterpret_cast<const std::uint8_t*>(data), landing, node.bytes.size());
  if (landing > 0) node.last_write = tick();
  if (fault) return failed(call, *fault, error);
  return true;
}

// Bytes are on this disk as soon as they are written, so nothing moves here; the call exists to be
// logged, to run hooks and to fail on demand.
bool FakeFileSystem::flush(Handle file, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::flush, handle_path(file));
  if (handle(file, false, "flush", call, error) == nullptr) return false;
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  return true;
}

bool FakeFileSystem::flush_directory_of(const std::string& path, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::flush_directory_of, key(path));
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  std::string whole = key(path);
  // For "/d/a" the folder is "/d". For "/a" the last slash is at 0, and at least one character is
  // kept so that the folder is "/" and not empty.
  std::string folder = whole.substr(0, std::max<std::size_t>(whole.rfind('/'), 1));
  Resolved found;
  if (!resolve(current_, folder, true, &found, error)) return failed(call, error->kind, error->reason, error);
  if (found.node->kind != EntryKind::directory) return failed(call, ErrorKind::not_directory, NOT_DIRECTORY, error);
  return true;
}

bool FakeFileSystem::absolute_path(const std::string& path, std::string* absolute, SystemError* error) {
  Lock lock(mutex_);
  // The tidied path serves the log and the matching of faults; the answer is built from the path
  // as given. From "/w", "x/../y" is answered as "/w/x/../y", whether or not it exists.
  std::size_t call = begin(lock, Op::absolute_path, key(path));
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  // As the POSIX disk does: the current directory put in front, nothing taken out.
  *absolute = !path.empty() && path[0] == '/' ? path : current_path_ + (current_path_ == "/" ? "" : "/") + path;
  return true;
}

// Answers with the path fixed when the file was opened, so removing or replacing the name later
// does not change it.
bool FakeFileSystem::opened_path(Handle file, std::string* path, SystemError* error) {
  Lock lock(mutex_);
  std::size_t call = begin(lock, Op::opened_path, handle_path(file));
  Open* open = handle(file, false, "opened_path", call, error);
  if (open == nullptr) return false;
  if (const Fault* fault = fault_for(call)) return failed(call, *fault, error);
  *path = open->own_path;
  return true;
}

}  // namespace haldrix::testing
