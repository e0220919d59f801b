/*
 * Keeps one process-wide log of the changes the file layer reports below a chosen directory, and
 * replays a prefix of such a log into a disk state a power cut could leave. StartPowerCutLog
 * resets and enables the log, the Cut hooks append records under one mutex, and StopPowerCutLog
 * disables it and hands the records over. DurableImage tracks durable and latest bytes for each
 * file and both live and durable entries for the tree, holding entry changes pending until their
 * directory is synced. At the cut, a Generator seeded by the caller picks what survives.
 */
#include "platform/power_cut.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/fs.h"

namespace kvr::platform {

namespace {

// `on` is atomic so the hooks can return without taking the mutex when nothing is logged.
// next_node is never reset, so ids keep rising across logs and 0 is never handed out.
struct LogState {
  std::mutex mutex;
  std::atomic<bool> on{false};
  std::string root;  // expanded, with a trailing '/'
  uint64_t next_node = 0;
  std::vector<CutRecord> records;
};

LogState& Log() {
  static LogState state;
  return state;
}

// The name below the logged directory ("" for the directory itself), or
// nothing for a path elsewhere.
std::optional<std::string> Relative(const LogState& s, const std::string& path) {
  // The path is put in root's form. With root "/tmp/d/", "/tmp/d/" gives "" and "/tmp/d/a/b" gives
  // "a/b". "/tmp/dx" gives nothing, because the compared prefix includes root's trailing '/'.
  std::string p = ExpandFileName(path);
  for (char& c : p)
    if (IsPathDelim(c)) c = '/';
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p + "/" == s.root) return std::string();
  if (p.compare(0, s.root.size(), s.root) != 0) return std::nullopt;
  return p.substr(s.root.size());
}

void Add(LogState& s, CutRecord r) { s.records.push_back(std::move(r)); }

// A record about a path; nothing when the path lies elsewhere.
void AddNamed(CutOp op, const std::string& path, const std::string& path2 = "") {
  LogState& s = Log();
  if (!s.on) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::optional<std::string> name = Relative(s, path);
  if (!name) return;
  CutRecord r;
  r.Op = op;
  r.Name = *name;
  // A rename or link with either name outside the directory is not logged at all.
  if (op == CutOp::kRename || op == CutOp::kLink) {
    const std::optional<std::string> name2 = Relative(s, path2);
    if (!name2) return;
    r.Name2 = *name2;
  }
  Add(s, std::move(r));
}

void AddNode(CutOp op, uint64_t node, int64_t offset, const void* data = nullptr, size_t n = 0) {
  LogState& s = Log();
  // CutOpened returns node 0 for a file outside the log, so that file's writes, resizes and
  // flushes are dropped here.
  if (!s.on || node == 0) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  CutRecord r;
  r.Op = op;
  r.Node = node;
  r.Offset = offset;
  if (n > 0) r.Bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
  Add(s, std::move(r));
}

// The replay.

// SplitMix64: the same sequence on every platform.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : size_t(Next() % n); }

 private:
  uint64_t state_;
};

// durable holds the bytes and size as of the last flush; latest holds them after every logged
// write and resize.
struct Node {
  std::vector<uint8_t> durable;
  std::vector<uint8_t> latest;
};

constexpr size_t kNoNode = size_t(-1);
constexpr size_t kBlock = 512;

// A directory entry: a file's node, or a directory (kNoNode).
using Names = std::map<std::string, size_t>;

// A name without '/' has the top directory "" as its parent, which is the name a top-level sync
// carries.
std::string ParentOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// The next character must be '/': "a/b" is below "a", but "ab" is not.
bool Below(const std::string& name, const std::string& dir) {
  return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 && name[dir.size()] == '/';
}

// A change to a directory's entries that is not durable yet.
struct Unit {
  CutOp op;
  std::string dir;
  std::string name;
  std::string name2;
  size_t node = kNoNode;
};

// A rename or link from an absent name changes nothing, and one onto an existing name replaces
// that entry. Removing a directory also drops every name below it.
void Apply(Names& names, const Unit& u) {
  switch (u.op) {
    case CutOp::kCreate:
    case CutOp::kMakeDir:
      names[u.name] = u.node;
      break;
    case CutOp::kRename: {
      auto it = names.find(u.name);
      if (it == names.end()) break;
      const size_t node = it->second;
      names.erase(it);
      names[u.name2] = node;
      break;
    }
    case CutOp::kLink: {
      auto it = names.find(u.name);
      if (it != names.end()) names[u.name2] = it->second;
      break;
    }
    case CutOp::kDelete:
      names.erase(u.name);
      break;
    case CutOp::kRemoveDir:
      std::erase_if(names, [&](const auto& e) { return e.first == u.name || Below(e.first, u.name); });
      break;
    default:
      break;
  }
}

// A file's bytes after the cut (see the model).
std::vector<uint8_t> Survivor(const Node& node, Generator& gen) {
  // An unchanged file takes no draws. Otherwise one draw picks the durable or the latest size, and
  // each block draws only where old and new differ; bytes past a vector's end read as zero.
  if (node.durable == node.latest) return node.durable;
  const std::vector<uint8_t>& old_bytes = node.durable;
  const std::vector<uint8_t>& new_bytes = node.latest;
  std::vector<uint8_t> out(gen.Below(2) ? old_bytes.size() : new_bytes.size());
  auto old_at = [&](size_t i) { return i < old_bytes.size() ? old_bytes[i] : uint8_t(0); };
  auto new_at = [&](size_t i) { return i < new_bytes.size() ? new_bytes[i] : uint8_t(0); };
  for (size_t b = 0; b < out.size(); b += kBlock) {
    const size_t end = std::min(b + kBlock, out.size());
    bool same = true;
    for (size_t i = b; same && i < end; ++i) same = old_at(i) == new_at(i);
    // Kept, lost or torn.
    const size_t how = same ? 0 : gen.Below(3);
    // how 0 keeps the old block, 1 takes the new one and 2 tears it. With b 0, end 512 and a draw
    // of 99, tear is 100, so bytes 0 to 99 are new and 100 to 511 old.
    const size_t tear = how == 2 ? b + 1 + gen.Below(end - b) : (how == 1 ? end : b);
    for (size_t i = b; i < end; ++i) out[i] = i < tear ? new_at(i) : old_at(i);
  }
  return out;
}

}  // namespace

void StartPowerCutLog(const std::string& dir) {
  LogState& s = Log();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.root = ExpandFileName(dir);
  for (char& c : s.root)
    if (IsPathDelim(c)) c = '/';
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  // The trailing '/' makes Relative's prefix test stop at a whole name.
  s.root += '/';
  s.records.clear();
  s.on = true;
}

std::vector<CutRecord> StopPowerCutLog() {
  LogState& s = Log();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.on = false;
  return std::move(s.records);
}

bool PowerCutLogging() { return Log().on; }

uint64_t CutOpened(const std::string& path, bool created) {
  LogState& s = Log();
  if (!s.on) return 0;
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::optional<std::string> name = Relative(s, path);
  if (!name) return 0;
  CutRecord r;
  r.Op = created ? CutOp::kCreate : CutOp::kOpen;
  // The id is pre-incremented, so the first is 1 and 0 keeps meaning "not logged".
  r.Node = ++s.next_node;
  r.Name = *name;
  Add(s, std::move(r));
  return s.next_node;
}

void CutWrite(uint64_t node, int64_t offset, const void* data, size_t n) {
  AddNode(CutOp::kWrite, node, offset, data, n);
}
void CutSetSize(uint64_t node, int64_t size) { AddNode(CutOp::kSetSize, node, size); }
void CutFlush(uint64_t node) { AddNode(CutOp::kFlush, node, 0); }
void CutRename(const std::string& src, const std::string& dst) { AddNamed(CutOp::kRename, src, dst); }
void CutLink(const std::string& existing, const std::string& link) { AddNamed(CutOp::kLink, existing, link); }
void CutDelete(const std::string& path) { AddNamed(CutOp::kDelete, path); }
void CutMakeDir(const std::string& path) { AddNamed(CutOp::kMakeDir, path); }
void CutRemoveDir(const std::string& path) { AddNamed(CutOp::kRemoveDir, path); }
void CutSyncDir(const std::string& dir) { AddNamed(CutOp::kSyncDir, dir); }

// Files of before start with equal durable and latest bytes, and the live and durable entries both
// start as before's tree.
DiskImage DurableImage(const DiskImage& before, const std::vector<CutRecord>& log, size_t cut, uint64_t seed) {
  std::vector<Node> nodes;
  Names live, durable;
  for (const auto& [name, bytes] : before.Files) {
    nodes.push_back({bytes, bytes});
    live[name] = durable[name] = nodes.size() - 1;
  }
  for (const std::string& dir : before.Dirs) live[dir] = durable[dir] = kNoNode;
  std::map<uint64_t, size_t> node_of;  // the log's nodes
  std::vector<Unit> pending;
  auto node = [&](uint64_t id) -> Node* {
    auto it = node_of.find(id);
    return it == node_of.end() || it->second == kNoNode ? nullptr : &nodes[it->second];
  };
  auto change = [&](Unit u) {
    Apply(live, u);
    pending.push_back(std::move(u));
  };
  for (size_t k = 0; k < std::min(cut, log.size()); ++k) {
    const CutRecord& r = log[k];
    switch (r.Op) {
      case CutOp::kOpen: {
        auto it = live.find(r.Name);
        // An open of a name absent from live, or of a directory, maps to kNoNode, so later writes
        // through it are skipped.
        node_of[r.Node] = it == live.end() ? kNoNode : it->second;
        break;
      }
      case CutOp::kCreate:
        nodes.push_back({});
        node_of[r.Node] = nodes.size() - 1;
        change({r.Op, ParentOf(r.Name), r.Name, "", nodes.size() - 1});
        break;
      case CutOp::kWrite:
        if (Node* n = node(r.Node)) {
          const size_t end = size_t(r.Offset) + r.Bytes.size();
          if (n->latest.size() < end) n->latest.resize(end);
          std::copy(r.Bytes.begin(), r.Bytes.end(), n->latest.begin() + r.Offset);
        }
        break;
      case CutOp::kSetSize:
        if (Node* n = node(r.Node)) n->latest.resize(size_t(r.Offset));
        break;
      case CutOp::kFlush:
        if (Node* n = node(r.Node)) n->durable = n->latest;
        break;
      case CutOp::kRename:
      case CutOp::kLink:
        change({r.Op, ParentOf(r.Name2), r.Name, r.Name2, kNoNode});
        break;
      case CutOp::kDelete:
      case CutOp::kMakeDir:
      case CutOp::kRemoveDir:
        change({r.Op, ParentOf(r.Name), r.Name, "", kNoNode});
        break;
      case CutOp::kSyncDir:
        // That directory's pending changes reach durable in log order; the other pending changes
        // stay, keeping their order.
        std::erase_if(pending, [&](const Unit& u) {
          if (u.dir != r.Name) return false;
          Apply(durable, u);
          return true;
        });
        break;
    }
  }
  // The cut: each change not synced survives or not, in order per name.
  Generator gen(seed);
  std::set<std::string> lost;
  for (const Unit& u : pending) {
    // Once a change to a name is lost, every later change touching that name is lost too. If
    // creating "a" is lost, renaming "a" to "b" is lost as well, and "b" joins the set.
    const bool after_lost = lost.count(u.name) || (!u.name2.empty() && lost.count(u.name2));
    if (after_lost || gen.Below(2) == 0) {
      lost.insert(u.name);
      if (!u.name2.empty()) lost.insert(u.name2);
      continue;
    }
    Apply(durable, u);
  }
  DiskImage image;
  for (const auto& [name, n] : durable) {
    bool reachable = true;
    // Every ancestor must be a durable directory entry, so everything below a directory whose name
    // was lost is dropped.
    for (std::string dir = ParentOf(name); reachable && !dir.empty(); dir = ParentOf(dir)) {
      auto it = durable.find(dir);
      reachable = it != durable.end() && it->second == kNoNode;
    }
    if (!reachable) continue;
    if (n == kNoNode)
      image.Dirs.insert(name);
    else
      image.Files[name] = Survivor(nodes[n], gen);
  }
  return image;
}

}  // namespace kvr::platform
