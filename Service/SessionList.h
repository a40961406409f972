// The manager's list of drive descriptions: saved drives read from the
// registry and drives connected without saving, in the order the connect
// window and the tray menu show them. The list never owns its sessions:
// removing an entry or destroying the list leaves the SessionT alive.
#pragma once

#include <functional>
#include <vector>

#include "common/Containers.h"
#include "connection/Session.h"
#include "platform/registry.h"

// Where the saved drives live, below HKEY_CURRENT_USER.
extern const char kSessionsKeyPath[];

class SessionListT {
 public:
  SessionListT();
  ~SessionListT();
  SessionListT(const SessionListT&) = delete;
  SessionListT& operator=(const SessionListT&) = delete;

  // Reads every saved drive into a new SessionT appended to the list, in the
  // order of the numbers in their key names; only when the list is empty.
  void LoadSessions();
  // Replaces the saved drives in the registry with the list's entries whose
  // save state is set, each numbered by its position.
  void SaveSessions();

  int SessionCount();
  // The entries as they are now. A thread that walks the list while another
  // may remove entries walks this copy: positions shift under a walk by
  // index. The manager keeps removed sessions alive (its retired list), so
  // the copy's pointers stay valid.
  std::vector<SessionT*> CopySessions();
  // Null outside the list.
  SessionT* SessionAt(int index);
  // The first entry whose name equals name exactly (case-sensitive).
  SessionT* FindSessionByName(const char* name);
  // The first position of the pointer, or -1.
  int IndexOfSession(const SessionT* session);
  void AppendSession(SessionT* session);
  // Removes every entry holding the pointer; the session stays alive.
  void RemoveSession(const SessionT* session);
  // Moves the entry at from (0..count - 1) before the entry now at to
  // (0..count): it ends at to when moving up and at to - 1 when moving down.
  // Positions outside those ranges change nothing.
  void MoveSession(int from, int to);
  // Destroys every listed session and empties the list, for an owner that
  // keeps its sessions nowhere else.
  void DestroySessions();

 private:
  int FindLocked(const SessionT* session) REQUIRES(lock_);
  void RemoveLocked(const SessionT* session) REQUIRES(lock_);

  CRITICAL_SECTION lock_;
  GrowableArray* sessions_ GUARDED_BY(lock_);
};

// Holds a critical section for one scope (the manager's lists).
class SCOPED_CAPABILITY ListLockT {
 public:
  explicit ListLockT(CRITICAL_SECTION* lock) ACQUIRE(lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~ListLockT() RELEASE() { LeaveCriticalSection(lock_); }
  ListLockT(const ListLockT&) = delete;
  ListLockT& operator=(const ListLockT&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// Registry lists numbered by position ("Session %03d", "Host %03d"), below
// HKEY_CURRENT_USER.
//
// Creates or opens the list's key and calls read with every subkey whose name
// is at most nameLimit characters, opened for full access, in the order of
// the number that follows prefix (names without one come last). Numbers of
// four or more digits thus keep their place after 999. Subkeys that do not
// open are skipped. A list whose replacement was cut short after the old one
// went (see WriteNumberedList) is taken from where it was written.
void ReadNumberedList(const char* path, const char* prefix, int nameLimit, const std::function<void(HKEY)>& read);
// Replaces the list: for every index below count that is wanted, creates
// the subkey prefix and the index ("%03d") and calls write with it, all
// under a staging key beside the list's; only when every subkey and every
// value written through it was stored does the staged list take the old
// one's place. A failure on the way leaves the saved list as it was; false
// then.
bool WriteNumberedList(const char* path, const char* prefix, int count, const std::function<bool(int)>& wanted,
                       const std::function<void(int, HKEY)>& write);
