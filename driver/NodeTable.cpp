/*
 * Keeps the tree of inodes in two maps that must change together: nodes_ by id, and names_ from
 * folder and name to id. A node stays while lookups, open keys or named children hold it; when a
 * hold goes, DropIfUnheldLocked erases the node if nothing else is left and carries on up through
 * its folders. Public methods take lock_ once, and the Locked helpers rely on it being held, since
 * a std::mutex cannot be taken twice by one thread.
 */
#include "driver/NodeTable.h"

#include <algorithm>
#include <cstring>

NodeTableT::NodeTableT() {
  _Node& root = nodes_[kRoot];
  root.lookups = 1;
  root.attributes.directory = true;
}

std::string NodeTableT::NameKey(uint64_t folder, const std::string& name) {
  // The folder takes a fixed eight bytes in front, so folder and name cannot run together: folder
  // 1 with "2a" and folder 12 with "a" give different keys.
  std::string key(sizeof folder, '\0');
  memcpy(key.data(), &folder, sizeof folder);
  key += name;
  return key;
}

bool NodeTableT::PathLocked(uint64_t node, std::string* path) {
  // Names are gathered leaf first; a chain longer than the table would be
  // a loop, which a rename never makes.
  std::vector<const std::string*> names;
  // The root's own folder is 0, so the walk has to stop at kRoot before the test for a lost name.
  for (uint64_t at = node; at != kRoot;) {
    auto found = nodes_.find(at);
    if (found == nodes_.end() || found->second.folder == 0 || names.size() > nodes_.size()) return false;
    names.push_back(&found->second.name);
    at = found->second.folder;
  }
  path->clear();
  if (names.empty()) {
    *path = "/";
    return true;
  }
  // For b inside a, names holds b then a; read backwards that gives "/a/b".
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    *path += '/';
    *path += **name;
  }
  return true;
}

bool NodeTableT::PathOf(uint64_t node, std::string* path) {
  std::lock_guard<std::mutex> guard(lock_);
  return PathLocked(node, path);
}

bool NodeTableT::ChildPath(uint64_t folder, const std::string& name, std::string* path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!PathLocked(folder, path)) return false;
  // The root's path already ends in a slash; "/a" needs one before the name.
  if (folder != kRoot) *path += '/';
  *path += name;
  return true;
}

uint64_t NodeTableT::Remember(uint64_t folder, const std::string& name, const _Attributes& attributes) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string key = NameKey(folder, name);
  auto named = names_.find(key);
  if (named != names_.end()) {
    _Node& node = nodes_.at(named->second);
    if (node.attributes.directory == attributes.directory) {
      ++node.lookups;
      node.attributes = attributes;
      return named->second;
    }
  }
  // The new node holds its folder before an old node of the other kind
  // lets go of it (the kernel must not see an inode change its kind).
  auto parent = nodes_.find(folder);
  // With an unknown folder the new node gets folder 0 and no entry in names_, so it is reached by
  // id but has no path.
  bool held = parent != nodes_.end();
  if (held) ++parent->second.children;
  if (named != names_.end()) {
    // Copied because UnnameLocked erases the entry that named points to.
    uint64_t old = named->second;
    UnnameLocked(old);
    DropIfUnheldLocked(old);
  }
  // Ids only count up, so one the kernel still holds never comes to mean another object.
  uint64_t id = next_++;
  _Node& node = nodes_[id];
  node.folder = held ? folder : 0;
  node.name = name;
  node.lookups = 1;
  node.attributes = attributes;
  if (held) names_[key] = id;
  return id;
}

// The id must be in nodes_, or at() throws. The node itself is not dropped here, only perhaps its
// folder, so callers follow up with DropIfUnheldLocked.
void NodeTableT::UnnameLocked(uint64_t id) {
  _Node& node = nodes_.at(id);
  if (node.folder == 0) return;
  names_.erase(NameKey(node.folder, node.name));
  uint64_t folder = node.folder;
  node.folder = 0;
  node.name.clear();
  auto parent = nodes_.find(folder);
  if (parent != nodes_.end()) {
    --parent->second.children;
    DropIfUnheldLocked(folder);
  }
}

void NodeTableT::DropIfUnheldLocked(uint64_t id) {
  if (id == kRoot) return;
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return;
  _Node& node = found->second;
  if (node.lookups > 0 || node.children > 0 || !node.keys.empty()) return;
  // Taking the name drops its folder too when that was all that held it.
  uint64_t folder = node.folder;
  if (folder != 0) {
    names_.erase(NameKey(folder, node.name));
    node.folder = 0;
  }
  nodes_.erase(found);
  if (folder != 0) {
    auto parent = nodes_.find(folder);
    if (parent != nodes_.end()) {
      --parent->second.children;
      // If b was the last hold on a, dropping b takes a's children from 1 to 0 and a goes too;
      // this ends at a folder still held or at the root.
      DropIfUnheldLocked(folder);
    }
  }
}

void NodeTableT::Forget(uint64_t id, uint64_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (id == kRoot) return;
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return;
  // Capped because the count is unsigned: forgetting 5 of 3 leaves 0 instead of wrapping to a huge
  // count that would hold the node.
  found->second.lookups -= std::min(count, found->second.lookups);
  DropIfUnheldLocked(id);
}

void NodeTableT::Unlink(uint64_t folder, const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto named = names_.find(NameKey(folder, name));
  if (named == names_.end()) return;
  uint64_t id = named->second;
  UnnameLocked(id);
  DropIfUnheldLocked(id);
}

void NodeTableT::Move(uint64_t folder, const std::string& name, uint64_t newFolder, const std::string& newName) {
  std::lock_guard<std::mutex> guard(lock_);
  auto named = names_.find(NameKey(folder, name));
  if (named == names_.end()) return;
  uint64_t id = named->second;
  auto target = names_.find(NameKey(newFolder, newName));
  // A move onto its own name must not strip the node of that name.
  if (target != names_.end() && target->second != id) {
    uint64_t replaced = target->second;
    UnnameLocked(replaced);
    DropIfUnheldLocked(replaced);
  }
  // The node keeps itself held across the move: it is counted as a child of
  // the new folder before it leaves the old one.
  auto parent = nodes_.find(newFolder);
  if (parent == nodes_.end()) {
    UnnameLocked(id);
    DropIfUnheldLocked(id);
    return;
  }
  ++parent->second.children;
  _Node& node = nodes_.at(id);
  // Erased before the new entry is set: when both names are the same, the other order would remove
  // the entry just made.
  names_.erase(NameKey(folder, name));
  // Nodes below refer to this one by id, so their entries stay as they are and their paths follow.
  node.folder = newFolder;
  node.name = newName;
  names_[NameKey(newFolder, newName)] = id;
  auto old = nodes_.find(folder);
  if (old != nodes_.end()) {
    --old->second.children;
    DropIfUnheldLocked(folder);
  }
}

bool NodeTableT::Find(uint64_t folder, const std::string& name, _Attributes* attributes) {
  std::lock_guard<std::mutex> guard(lock_);
  auto named = names_.find(NameKey(folder, name));
  if (named == names_.end()) return false;
  *attributes = nodes_.at(named->second).attributes;
  return true;
}

bool NodeTableT::AttributesOf(uint64_t id, _Attributes* attributes) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return false;
  *attributes = found->second.attributes;
  return true;
}

void NodeTableT::SetAttributes(uint64_t id, const _Attributes& attributes) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = nodes_.find(id);
  if (found != nodes_.end()) found->second.attributes = attributes;
}

void NodeTableT::Opened(uint64_t id, uint64_t key, uint32_t access) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = nodes_.find(id);
  if (found != nodes_.end()) found->second.keys.push_back(_Key{key, access, 0, false});
}

bool NodeTableT::Closed(uint64_t id, uint64_t key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = nodes_.find(id);
  // An unknown node or key still answers true, so the caller closes the key.
  if (found == nodes_.end()) return true;
  auto& keys = found->second.keys;
  auto at = std::find_if(keys.begin(), keys.end(), [&](const _Key& k) { return k.key == key; });
  if (at == keys.end()) return true;
  if (at->borrowed > 0) {
    at->released = true;
    return false;
  }
  keys.erase(at);
  DropIfUnheldLocked(id);
  return true;
}

bool NodeTableT::Return(uint64_t id, uint64_t key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return false;
  auto& keys = found->second.keys;
  auto at = std::find_if(keys.begin(), keys.end(), [&](const _Key& k) { return k.key == key; });
  if (at == keys.end() || at->borrowed == 0) return false;
  // With two borrowers, Closed answers false, the first Return false (2 to 1) and the second true,
  // so the close is asked for once.
  if (--at->borrowed > 0 || !at->released) return false;
  keys.erase(at);
  DropIfUnheldLocked(id);
  return true;
}

bool NodeTableT::BorrowKey(uint64_t id, uint64_t* key, uint32_t access) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return false;
  for (_Key& k : found->second.keys) {
    // A key opened with 0x03 serves a request for 0x01, but not the reverse; access 0 takes the
    // first key not released.
    if (k.released || (k.access & access) != access) continue;
    ++k.borrowed;
    *key = k.key;
    return true;
  }
  return false;
}

size_t NodeTableT::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return nodes_.size();
}
