// The inodes a mounted letter has handed to the kernel: for each, the folder
// and name it goes by (so that a request can carry its path), how many
// lookups the kernel holds on it, its last known attributes and the keys of
// its open files and folders. A removed or replaced object loses its name
// but lives on while the kernel or an open key still holds it, reachable
// through its keys only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/Replies.h"

class NodeTableT {
 public:
  // The root folder, which the kernel never forgets.
  static constexpr uint64_t kRoot = 1;

  NodeTableT();

  // The path of a node from the root, "/" for the root and "/a/b" below
  // it; false when the node is unknown or its name (or a folder's above it)
  // is gone.
  bool PathOf(uint64_t node, std::string* path);
  // The path of name inside the folder node.
  bool ChildPath(uint64_t folder, const std::string& name, std::string* path);

  // A reply named name in folder: the node for it, its lookup count raised
  // by one. A known name of the other kind (a file that became a folder on
  // the server) gets a new node; the old one loses its name.
  uint64_t Remember(uint64_t folder, const std::string& name, const _Attributes& attributes);
  // The kernel lets go of count lookups. A node that nothing holds any more
  // (no lookups, no open keys, no named children) is dropped.
  void Forget(uint64_t node, uint64_t count);

  // The name went on the server (unlink, rmdir, a rename onto it).
  void Unlink(uint64_t folder, const std::string& name);
  // A rename: the node named name in folder now goes by newName in
  // newFolder, and whatever went by that name before loses it. Nodes below
  // a moved folder move with it.
  void Move(uint64_t folder, const std::string& name, uint64_t newFolder, const std::string& newName);

  // The node of a name, with its attributes; false when the kernel holds
  // no node of that name.
  bool Find(uint64_t folder, const std::string& name, _Attributes* attributes);
  bool AttributesOf(uint64_t node, _Attributes* attributes);
  void SetAttributes(uint64_t node, const _Attributes& attributes);

  // Open keys with the access they were opened with: a node keeps them
  // until they are closed, and a node whose name is gone is asked through
  // one of them.
  void Opened(uint64_t node, uint64_t key, uint32_t access);
  // The file or folder of key was released: true when the key is to be
  // closed now, false while a request borrowed it (Return closes it then).
  bool Closed(uint64_t node, uint64_t key);
  // Borrows an open key of the node whose access has every bit of access,
  // one not released yet: it stays open until it is given back.
  bool BorrowKey(uint64_t node, uint64_t* key, uint32_t access = 0);
  // Gives a borrowed key back: true when it was released meanwhile and is
  // to be closed now.
  bool Return(uint64_t node, uint64_t key);

  // How many nodes the table holds (the root among them).
  size_t Count();

 private:
  struct _Key {
    uint64_t key = 0;
    uint32_t access = 0;
    uint32_t borrowed = 0;
    bool released = false;
  };

  struct _Node {
    uint64_t folder = 0;  // 0 once the name is gone
    std::string name;
    uint64_t lookups = 0;
    uint32_t children = 0;  // named nodes whose folder this is
    _Attributes attributes;
    std::vector<_Key> keys;
  };

  static std::string NameKey(uint64_t folder, const std::string& name);
  bool PathLocked(uint64_t node, std::string* path);
  // Takes the name from a node (it stays while something holds it).
  void UnnameLocked(uint64_t node);
  // Drops a node that nothing holds any more, and then its folder if that
  // is held by nothing but it.
  void DropIfUnheldLocked(uint64_t node);

  std::mutex lock_;
  std::unordered_map<uint64_t, _Node> nodes_;
  std::unordered_map<std::string, uint64_t> names_;  // folder and name -> node
  uint64_t next_ = kRoot + 1;
};
