// The served drive letters: the drive table with its listeners, the drive
// objects (connection, session, open files, mount state) and their
// open-file tables, and the DOS-device names that make a letter visible.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "Service/requests/AttributeCache.h"
#include "common/Containers.h"
#include "connection/DriveConnection.h"
#include "connection/UserInterfaceDelegate.h"
#include "platform/sync.h"

struct DriverChannel;
struct DriveTable;
struct Drive;

enum DriveEvent : uint32_t {
  DriveEventActivity = 1,
  DriveEventDisconnected = 2,
  DriveEventReconnecting = 4,
  // The driver closed the channel (its daemon ended): no drive is served
  // any more. Raised once, by the request pump, with no drive.
  DriveEventDriverLost = 8,
};

enum : int {
  kDriveLetterCount = 26,
  kDriveListenerCount = 16,
  kOpenFileBuckets = 128,
  kOpenFileBucketGrowth = 16,
  kListingContainers = 8,
  kListingGrowth = 50,
  kDosDeviceTargetSize = 40,
};

typedef void (*DriveListener)(DriveTable* table, Drive* drive, uint32_t event, void* userData);

struct _DriveListenerEntry {
  uint32_t mask;
  DriveListener callback;  // null: a free entry
  void* userData;
};

// Lock order, outermost first: the table's lock, a drive's lock, the
// table's use lock; the open-file table's and the pools' locks are taken
// last and alone. A thread that holds a drive's lock never waits for the
// table's lock (DestroyDrive detaches with no drive lock held), so the tick
// and the table's destruction, which take the table's lock and then a
// drive's, cannot deadlock with a drive's own destruction. The table's lock
// is recursive for its holder: DestroyDriveTable's DestroyDrive detaches
// under the lock it already holds. The listener lock is held only to copy
// or change the listeners, never across a callback or another lock.
struct DriveTable {
  DriverChannel* channel;  // not owned; set before the pump starts
  CRITICAL_SECTION lock ACQUIRED_BEFORE(useLock);  // attach, detach, destroy, tick
  // Written under both the lock and the use lock; read under either, or
  // without a lock by the lookups (FindDriveByLetter, FindDriveBySession) of
  // the threads that create and destroy drives.
  std::atomic<Drive*> drives[kDriveLetterCount];
  CRITICAL_SECTION listenerLock;
  _DriveListenerEntry listeners[kDriveListenerCount] GUARDED_BY(listenerLock);
  // Guards the use counts of the drives and the slot reads that take a use,
  // so that a request's drive cannot be freed between lookup and reply.
  CRITICAL_SECTION useLock;
};

struct _OpenFile {
  uint64_t key;
  FileHandle* handle;
  int users;
  bool closePending;
};

struct OpenFileTable {
  CRITICAL_SECTION lock;
  HashTable* files GUARDED_BY(lock);
};

struct Drive {
  DriveTable* table;
  char letter;
  CRITICAL_SECTION lock ACQUIRED_AFTER(table->lock) ACQUIRED_BEFORE(table->useLock);  // connect, check, destroy
  std::atomic<uint8_t> connected;
  std::atomic<uint8_t> mounted;
  ULONGLONG lastAttempt GUARDED_BY(lock);  // GetTickCount64 when the last connect attempt ended; 0 before any
  // Made with the drive and freed by DestroyDrive once no request uses the
  // drive; the requests read them without a lock.
  _DriveConnection* connection;
  OpenFileTable* openFiles;
  LockedPool* listingPool;  // GrowableArray* of DirectoryEntry
  AttributeCache* attributes;
  // Set by a connect that succeeds (under the lock); read without it by
  // the lookups and the requests.
  std::atomic<SessionT*> session;  // not owned
  UserInterfaceDelegateT delegate;
  // Requests using the drive (under the table's use lock); once destroying
  // is set no request takes a new use and no connect is made, and the
  // destroyer waits for usesDone until the count is 0.
  int uses GUARDED_BY(table->useLock);
  bool destroying GUARDED_BY(table->useLock);
  HANDLE usesDone;
};

DriveTable* CreateDriveTable();
void SetChannel(DriveTable* table, DriverChannel* channel);
DriverChannel* GetChannel(DriveTable* table);
// Destroys and deletes every drive, then the table.
void DestroyDriveTable(DriveTable* table);

Drive* FindDriveByLetter(DriveTable* table, char letter);
Drive* FindDriveBySession(DriveTable* table, const SessionT* session);
void AttachDrive(DriveTable* table, Drive* drive);
void DetachDrive(DriveTable* table, char letter);

// A request's hold on the drive of a letter: null when there is none or it
// is being destroyed; otherwise the drive stays alive until ReleaseDrive.
Drive* AcquireDriveByLetter(DriveTable* table, char letter);
void ReleaseDrive(Drive* drive);

void AddListener(DriveTable* table, DriveListener callback, uint32_t mask, void* userData);
// An event raised on another thread just before may still reach the
// callback once after this returns: remove a listener only once nothing
// raises events for it any more.
void RemoveListener(DriveTable* table, DriveListener callback);
void RaiseDriveEvent(DriveTable* table, Drive* drive, uint32_t event);
// Checks every drive's connection unless the table is busy.
void DriveTableTick(DriveTable* table);

// Null when the letter is in use as a DOS device or already has a drive.
Drive* CreateDrive(DriveTable* table, char letter, const UserInterfaceDelegateT* delegate);
// True when this call connected the drive; a null session reconnects with
// the stored one. On failure *error holds the connect error code, untouched
// when the attempt was refused (already connected, or too soon).
bool ConnectDrive(Drive* drive, SessionT* session, int* error);
bool CheckDrive(Drive* drive);
// Disconnects, unmounts, waits for the requests using the drive, detaches
// it and frees what it owns; DeleteDrive then frees the object.
void DestroyDrive(Drive* drive);
void DeleteDrive(Drive* drive);

bool IsMounted(const Drive* drive);
bool IsConnected(const Drive* drive);
char DriveLetter(const Drive* drive);
_DriveConnection* DriveConnection(const Drive* drive);
SessionT* DriveSession(const Drive* drive);

OpenFileTable* CreateOpenFileTable();
void DestroyOpenFileTable(OpenFileTable* table);
void AddOpenFile(OpenFileTable* table, uint64_t key, FileHandle* handle);
FileHandle* AcquireOpenFile(OpenFileTable* table, uint64_t key);
void ReleaseOpenFile(OpenFileTable* table, uint64_t key);
// Waits while a request uses the key; null for an unknown key.
FileHandle* RemoveOpenFile(OpenFileTable* table, uint64_t key);

// The DOS-device target of a letter: "\Device\Quillmere\;X:\QuillmereX\Root".
void BuildDosDeviceTarget(char letter, char target[kDosDeviceTargetSize]);
// Whether "X:" is defined as a DOS device, by this system or anyone else.
bool IsDosDeviceInUse(char letter);
// Removes definitions of "A:".."Z:" that are exactly this system's targets.
void RemoveStaleDosDevices();
