/*
 * Keeps the table of drives, one slot a letter, and takes each drive from creation through
 * connecting and mounting to destruction. CreateDrive builds a drive and attaches it; ConnectDrive
 * connects it, then mounts the letter and defines its DOS-device name. A request holds its drive
 * between AcquireDriveByLetter and ReleaseDrive, and an open file between AcquireOpenFile and
 * ReleaseOpenFile; DestroyDrive and RemoveOpenFile wait for those counts to reach 0.
 * DriveTableTick finds lost connections, which a later ConnectDrive restores with the stored
 * session. DestroyDrive must come before DeleteDrive, which frees only the object itself.
 */
#include "Service/requests/Drive.h"

#include <cstring>

#include "Service/requests/DriverChannel.h"
#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "np/DosDeviceTarget.h"
#include "platform/clock.h"
#include "platform/dosdevice.h"

namespace {

// The exact-match flag makes Windows remove a definition only when its target equals the one
// given, so another program's "X:" stays.
const DWORD kRemoveExactFlags = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;
// A connect attempt this soon after the previous one is refused untried.
const ULONGLONG kConnectThrottleMs = 2000;

int LetterIndex(char letter) {
  // The slot indexes come from here, so a lower-case or other character is fatal before it can
  // index outside the 26 slots: 'C' gives 2, 'Z' gives 25.
  FATAL_UNLESS(letter >= 'A' && letter <= 'Z');
  return letter - 'A';
}

void MakeDeviceName(char letter, char name[3]) {
  name[0] = letter;
  name[1] = ':';
  name[2] = 0;
}


// Defines "X:" as this system's target of the letter, or removes that
// definition, as the flags say.
BOOL DefineDriveDosDevice(DWORD flags, char letter) {
  char name[3];
  char target[kDosDeviceTargetSize];
  MakeDeviceName(letter, name);
  BuildDosDeviceTarget(letter, target);
  return DefineDosDeviceA(flags, name, target);
}

BOOL RemoveDosDevice(char letter) { return DefineDriveDosDevice(kRemoveExactFlags, letter); }

DWORD RemoveDosDeviceThread(void* parameter) {
  RemoveDosDevice(static_cast<char>(reinterpret_cast<intptr_t>(parameter)));
  return 0;
}

// The driver forgets the letter at once; the DOS-device name goes on a
// thread of its own, which nobody waits for.
void UnmountDrive(Drive* drive) {
  UnmountLetter(drive->table->channel, drive->letter);
  // The letter travels by value in the thread's parameter, because the drive may be freed before
  // the thread runs. Closing the handle does not stop the thread.
  HANDLE thread = CreateThread(RemoveDosDeviceThread, reinterpret_cast<void*>(static_cast<intptr_t>(drive->letter)));
  if (thread)
    CloseHandle(thread);
  else
    RemoveDosDevice(drive->letter);
}

void MakeListing(void* target) {
  *static_cast<void**>(target) = CreateArray(sizeof(DirectoryEntry), kListingGrowth, nullptr);
}

void DestroyListing(void* listing) { DestroyArray(static_cast<GrowableArray*>(listing)); }

int HashOpenFile(const void* record, int bucketCount) {
  // The modulus is taken in 64 bits, so the whole key counts and the result is never negative: key
  // 300 in 128 buckets gives 44.
  return static_cast<int>(static_cast<const _OpenFile*>(record)->key % static_cast<uint64_t>(bucketCount));
}

// Returns 0 for a match. Just the key is compared, so a probe with a null handle finds the real
// entry.
int CompareOpenFile(const void* left, const void* right) {
  return static_cast<const _OpenFile*>(left)->key == static_cast<const _OpenFile*>(right)->key ? 0 : 1;
}

_OpenFile* LookupOpenFile(OpenFileTable* table, uint64_t key) REQUIRES(table->lock) {
  _OpenFile probe{key, nullptr, 0, false};
  return static_cast<_OpenFile*>(HashLookup(table->files, &probe));
}

// Hands every handle still open back to the connection, which is down by
// now, so nothing goes to the server; its Destroy frees only the handles it
// holds itself.
void ReleaseOpenHandles(OpenFileTable* table, _DriveConnection* connection) {
  EnterCriticalSection(&table->lock);
  for (int bucket = 0; bucket < table->files->bucketCount; ++bucket) {
    GrowableArray* entries = table->files->buckets[bucket];
    for (int i = 0; i < ArrayCount(entries); ++i)
      connection->Close(connection, static_cast<_OpenFile*>(ArrayAt(entries, i))->handle);
    ClearArray(entries);
  }
  LeaveCriticalSection(&table->lock);
}

// A drive in a slot of the table has that table: its use lock is the
// table's, which the caller holds.
void HoldsDriveUseLock(const DriveTable* table, const Drive* drive) ASSERT_CAPABILITY(drive->table->useLock) {
  FATAL_UNLESS(drive->table == table);
}

bool IsDestroying(Drive* drive) {
  EnterCriticalSection(&drive->table->useLock);
  bool destroying = drive->destroying;
  LeaveCriticalSection(&drive->table->useLock);
  return destroying;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drive table

DriveTable* CreateDriveTable() {
  DriveTable* table = static_cast<DriveTable*>(MemAlloc(sizeof(DriveTable)));
  // Zeroed memory means empty slots and free listener entries. This has to come before the
  // critical sections are initialized, or it would wipe them.
  memset(static_cast<void*>(table), 0, sizeof *table);
  InitializeCriticalSection(&table->lock);
  InitializeCriticalSection(&table->useLock);
  InitializeCriticalSection(&table->listenerLock);
  return table;
}

void SetChannel(DriveTable* table, DriverChannel* channel) {
  FATAL_UNLESS(table);
  table->channel = channel;
}

DriverChannel* GetChannel(DriveTable* table) {
  FATAL_UNLESS(table);
  return table->channel;
}

void DestroyDriveTable(DriveTable* table) {
  FATAL_UNLESS(table);
  EnterCriticalSection(&table->lock);
  for (std::atomic<Drive*>& slot : table->drives) {
    Drive* drive = slot.load();
    if (!drive) continue;
    DestroyDrive(drive);
    DeleteDrive(drive);
  }
  LeaveCriticalSection(&table->lock);
  DeleteCriticalSection(&table->lock);
  DeleteCriticalSection(&table->useLock);
  DeleteCriticalSection(&table->listenerLock);
  MemFree(table);
}

Drive* FindDriveByLetter(DriveTable* table, char letter) {
  FATAL_UNLESS(table);
  return table->drives[LetterIndex(letter)];
}

Drive* FindDriveBySession(DriveTable* table, const SessionT* session) {
  FATAL_UNLESS(table);
  // Letters are searched from A upwards, so of several drives with one session the lowest letter
  // is found. The result carries no use count, unlike that of AcquireDriveByLetter.
  for (const std::atomic<Drive*>& slot : table->drives) {
    Drive* drive = slot.load();
    if (drive && drive->session.load() == session) return drive;
  }
  return nullptr;
}

// Fatal when the slot is taken. Writers hold both locks, so a reader holding either one sees a
// slot that does not change.
void AttachDrive(DriveTable* table, Drive* drive) {
  FATAL_UNLESS(table && drive);
  int index = LetterIndex(drive->letter);
  EnterCriticalSection(&table->lock);
  FATAL_UNLESS(!table->drives[index]);
  EnterCriticalSection(&table->useLock);
  table->drives[index] = drive;
  LeaveCriticalSection(&table->useLock);
  LeaveCriticalSection(&table->lock);
}

void DetachDrive(DriveTable* table, char letter) {
  FATAL_UNLESS(table);
  int index = LetterIndex(letter);
  EnterCriticalSection(&table->lock);
  FATAL_UNLESS(table->drives[index]);
  EnterCriticalSection(&table->useLock);
  table->drives[index] = nullptr;
  LeaveCriticalSection(&table->useLock);
  LeaveCriticalSection(&table->lock);
}

Drive* AcquireDriveByLetter(DriveTable* table, char letter) {
  FATAL_UNLESS(table);
  int index = LetterIndex(letter);
  EnterCriticalSection(&table->useLock);
  Drive* drive = table->drives[index].load();
  if (drive) {
    HoldsDriveUseLock(table, drive);
    // The flag and the count share one lock: either the request counts itself first and the
    // destroyer waits for it, or it sees the flag and gets null.
    if (drive->destroying)
      drive = nullptr;
    else
      ++drive->uses;
  }
  LeaveCriticalSection(&table->useLock);
  return drive;
}

void ReleaseDrive(Drive* drive) {
  FATAL_UNLESS(drive);
  EnterCriticalSection(&drive->table->useLock);
  FATAL_UNLESS(drive->uses > 0);
  // The event is set inside the lock: the destroyer must take the same lock to read the count, so
  // it cannot free the drive while this thread still uses it.
  if (--drive->uses == 0 && drive->destroying) SetEvent(drive->usesDone);
  LeaveCriticalSection(&drive->table->useLock);
}

// Takes the first free entry; with none free nothing is added. A callback added twice takes two
// entries, and RemoveListener frees one of them a call.
void AddListener(DriveTable* table, DriveListener callback, uint32_t mask, void* userData) {
  FATAL_UNLESS(table && callback);
  EnterCriticalSection(&table->listenerLock);
  for (_DriveListenerEntry& entry : table->listeners) {
    if (entry.callback) continue;
    entry = _DriveListenerEntry{mask, callback, userData};
    break;
  }
  LeaveCriticalSection(&table->listenerLock);
}

void RemoveListener(DriveTable* table, DriveListener callback) {
  FATAL_UNLESS(table);
  EnterCriticalSection(&table->listenerLock);
  for (_DriveListenerEntry& entry : table->listeners) {
    if (entry.callback != callback) continue;
    entry = _DriveListenerEntry{0, nullptr, nullptr};
    break;
  }
  LeaveCriticalSection(&table->listenerLock);
}

void RaiseDriveEvent(DriveTable* table, Drive* drive, uint32_t event) {
  FATAL_UNLESS(table);
  // Called with a drive's lock held at times: the callbacks run on a copy,
  // outside the listener lock.
  _DriveListenerEntry listeners[kDriveListenerCount];
  EnterCriticalSection(&table->listenerLock);
  memcpy(listeners, table->listeners, sizeof listeners);
  LeaveCriticalSection(&table->listenerLock);
  // A mask of 6 gets the events 2 and 4 but not 1.
  for (const _DriveListenerEntry& entry : listeners)
    if (entry.callback && (entry.mask & event)) entry.callback(table, drive, event, entry.userData);
}

// Neither this nor CheckDrive waits for the table's or a drive's lock, so a drive busy connecting
// is passed over until the next tick.
void DriveTableTick(DriveTable* table) {
  FATAL_UNLESS(table);
  if (!TryEnterCriticalSection(&table->lock)) return;
  for (const std::atomic<Drive*>& slot : table->drives) {
    Drive* drive = slot.load();
    if (drive) CheckDrive(drive);
  }
  LeaveCriticalSection(&table->lock);
}

// ---------------------------------------------------------------------------
// Drive objects

Drive* CreateDrive(DriveTable* table, char letter, const UserInterfaceDelegateT* delegate) {
  FATAL_UNLESS(table && delegate);
  int index = LetterIndex(letter);
  // Checked and attached under the table's lock, so that two creators of one
  // letter cannot both pass the check.
  EnterCriticalSection(&table->lock);
  if (IsDosDeviceInUse(letter) || table->drives[index]) {
    LeaveCriticalSection(&table->lock);
    return nullptr;
  }
  Drive* drive = static_cast<Drive*>(MemAlloc(sizeof(Drive)));
  // Zero is the starting state of the fields not set below: no session, not connected, not
  // mounted, and no attempt yet, so that the first connect is not throttled.
  memset(static_cast<void*>(drive), 0, sizeof *drive);
  drive->table = table;
  drive->letter = letter;
  drive->delegate = *delegate;
  InitializeCriticalSection(&drive->lock);
  // The connection gets the drive's own copy of the delegate, so the caller's struct need not
  // outlive this call.
  drive->connection = CreateTarnwick(&drive->delegate);
  drive->openFiles = CreateOpenFileTable();
  drive->listingPool = CreatePool(sizeof(GrowableArray*), kListingContainers, false, MakeListing, DestroyListing);
  drive->attributes = CreateAttributeCache();
  drive->usesDone = CreateEvent(false, false);
  FATAL_UNLESS(drive->usesDone);
  // Attached last, so that other threads never find a half-built drive. The table's lock is
  // entered a second time here, which a critical section allows its owner.
  AttachDrive(table, drive);
  LeaveCriticalSection(&table->lock);
  return drive;
}

bool ConnectDrive(Drive* drive, SessionT* session, int* error) {
  FATAL_UNLESS(drive && error);
  EnterCriticalSection(&drive->lock);
  if (drive->connected || IsDestroying(drive)) {
    LeaveCriticalSection(&drive->lock);
    return false;
  }
  SessionT* using_ = session ? session : drive->session.load();
  // With the last attempt ended at tick 10000, a try at 11500 is refused and one at 12000 goes
  // ahead.
  if (!using_ || (drive->lastAttempt != 0 && GetTickCount64() - drive->lastAttempt < kConnectThrottleMs)) {
    LeaveCriticalSection(&drive->lock);
    return false;
  }
  DriveStatus status = drive->connection->Connect(drive->connection, using_, error);
  // Taken after Connect returns, so that a slow failure still leaves the full pause before the
  // next try; a success starts the pause too.
  drive->lastAttempt = GetTickCount64();
  if (status != Success) {
    LeaveCriticalSection(&drive->lock);
    return false;
  }
  drive->connected = 1;
  // Stored only after success, so a failed try with a new session leaves the old one for
  // reconnects.
  if (session) drive->session = session;
  // A new session may find the server changed while none ran.
  ForgetAttributes(drive->attributes);
  // A lost connection leaves the letter mounted, so a reconnect is finished here.
  if (drive->mounted) {
    LeaveCriticalSection(&drive->lock);
    return true;
  }

  // A mount the driver did not make fails the connection: reported as
  // mounted, the letter would serve nothing, and what is saved there would
  // stay on the local disk.
  bool mounted = MountLetter(drive->table->channel, drive->letter);
  if (!mounted) DebugLog(1, "the driver did not mount %c:", drive->letter);
  if (mounted && DefineDriveDosDevice(DDD_RAW_TARGET_PATH, drive->letter)) {
    drive->mounted = 1;
    LeaveCriticalSection(&drive->lock);
    return true;
  }
  // Undoes what succeeded, so that a failed call leaves the drive neither mounted nor connected
  // and a later try starts afresh.
  if (mounted) UnmountLetter(drive->table->channel, drive->letter);
  drive->connected = 0;
  drive->connection->Disconnect(drive->connection, 0);
  *error = ConnectErrorMountFailed;
  LeaveCriticalSection(&drive->lock);
  return false;
}

bool CheckDrive(Drive* drive) {
  FATAL_UNLESS(drive);
  // While another thread holds the lock, the last known state is returned unchecked.
  if (!TryEnterCriticalSection(&drive->lock)) return drive->connected;
  if (drive->connected && drive->connection->CheckConnection(drive->connection) != Success) {
    drive->connected = 0;
    drive->connection->Disconnect(drive->connection, 1);
    RaiseDriveEvent(drive->table, drive, DriveEventReconnecting);
  }
  bool connected = drive->connected;
  LeaveCriticalSection(&drive->lock);
  return connected;
}

// Works in stages: bar new uses, disconnect and unmount, wait for running requests, detach, then
// free the parts. Each part stays alive until no request or tick can reach it.
void DestroyDrive(Drive* drive) {
  FATAL_UNLESS(drive);
  DriveTable* table = drive->table;
  EnterCriticalSection(&drive->lock);
  // From here on requests find no drive and nothing reconnects it.
  EnterCriticalSection(&drive->table->useLock);
  drive->destroying = true;
  LeaveCriticalSection(&drive->table->useLock);
  if (drive->connected) {
    drive->connection->Disconnect(drive->connection, 0);
    RaiseDriveEvent(table, drive, DriveEventDisconnected);
    drive->connected = 0;
  }
  if (drive->mounted) {
    UnmountDrive(drive);
    drive->mounted = 0;
  }
  // Left before the wait: a running request may need this lock in ConnectDrive and would otherwise
  // never finish.
  LeaveCriticalSection(&drive->lock);

  // Requests still running on the drive finish first (they fail fast now
  // that the connection is down).
  for (;;) {
    EnterCriticalSection(&drive->table->useLock);
    int uses = drive->uses;
    LeaveCriticalSection(&drive->table->useLock);
    if (uses == 0) break;
    // No use is added once destroying is set, so the count only falls; it is read again after each
    // wake.
    WaitForSingleObject(drive->usesDone, INFINITE);
  }

  // Detached with no drive lock held (the table's lock comes first); once
  // detached the tick, which checks drives under the table's lock, cannot
  // reach the drive either.
  DetachDrive(table, drive->letter);
  EnterCriticalSection(&drive->lock);
  // Closing the handles needs the connection, so this comes before its Destroy.
  ReleaseOpenHandles(drive->openFiles, drive->connection);
  drive->connection->Destroy(drive->connection);
  drive->connection = nullptr;
  DestroyOpenFileTable(drive->openFiles);
  drive->openFiles = nullptr;
  DestroyPool(drive->listingPool);
  drive->listingPool = nullptr;
  DestroyAttributeCache(drive->attributes);
  drive->attributes = nullptr;
  CloseHandle(drive->usesDone);
  drive->usesDone = nullptr;
  LeaveCriticalSection(&drive->lock);
  DeleteCriticalSection(&drive->lock);
}

void DeleteDrive(Drive* drive) {
  FATAL_UNLESS(drive && !drive->connection);
  MemFree(drive);
}

bool IsMounted(const Drive* drive) {
  FATAL_UNLESS(drive);
  return drive->mounted != 0;
}

bool IsConnected(const Drive* drive) {
  FATAL_UNLESS(drive);
  return drive->connected != 0;
}

char DriveLetter(const Drive* drive) {
  FATAL_UNLESS(drive);
  return drive->letter;
}

_DriveConnection* DriveConnection(const Drive* drive) {
  FATAL_UNLESS(drive);
  return drive->connection;
}

SessionT* DriveSession(const Drive* drive) {
  FATAL_UNLESS(drive);
  return drive->session;
}

// ---------------------------------------------------------------------------
// Open-file tables

// Not yet shared with another thread: no lock needed for the first write.
OpenFileTable* CreateOpenFileTable() NO_THREAD_SAFETY_ANALYSIS {
  OpenFileTable* table = static_cast<OpenFileTable*>(MemAlloc(sizeof(OpenFileTable)));
  InitializeCriticalSection(&table->lock);
  table->files =
      CreateHashTable(sizeof(_OpenFile), kOpenFileBuckets, kOpenFileBucketGrowth, HashOpenFile, CompareOpenFile, nullptr);
  return table;
}

// No other thread reaches the table any more.
void DestroyOpenFileTable(OpenFileTable* table) NO_THREAD_SAFETY_ANALYSIS {
  FATAL_UNLESS(table);
  DestroyHashTable(table->files);
  DeleteCriticalSection(&table->lock);
  MemFree(table);
}

void AddOpenFile(OpenFileTable* table, uint64_t key, FileHandle* handle) {
  FATAL_UNLESS(table && handle);
  // Starts with no users, ready to be acquired. The handle stays with the table until
  // RemoveOpenFile or ReleaseOpenHandles takes it out.
  _OpenFile entry{key, handle, 0, false};
  EnterCriticalSection(&table->lock);
  HashInsert(table->files, &entry);
  LeaveCriticalSection(&table->lock);
}

FileHandle* AcquireOpenFile(OpenFileTable* table, uint64_t key) {
  FATAL_UNLESS(table);
  EnterCriticalSection(&table->lock);
  _OpenFile* entry = LookupOpenFile(table, key);
  FileHandle* handle = nullptr;
  // A pending close refuses new users, so that a steady flow of reads cannot hold the close up for
  // ever.
  if (entry && !entry->closePending) {
    ++entry->users;
    handle = entry->handle;
  }
  LeaveCriticalSection(&table->lock);
  return handle;
}

// Call it once for each AcquireOpenFile that returned a handle. The entry must still be there, as
// RemoveOpenFile leaves it in place while users is above 0.
void ReleaseOpenFile(OpenFileTable* table, uint64_t key) {
  FATAL_UNLESS(table);
  EnterCriticalSection(&table->lock);
  _OpenFile* entry = LookupOpenFile(table, key);
  FATAL_UNLESS(entry && entry->users > 0);
  --entry->users;
  LeaveCriticalSection(&table->lock);
}

FileHandle* RemoveOpenFile(OpenFileTable* table, uint64_t key) {
  FATAL_UNLESS(table);
  EnterCriticalSection(&table->lock);
  for (;;) {
    // Looked up anew after each wait: the table was unlocked meanwhile and another close may have
    // removed the entry, in which case this one returns null.
    _OpenFile* entry = LookupOpenFile(table, key);
    if (!entry) break;
    entry->closePending = true;
    if (entry->users == 0) {
      // Copied out before HashRemove drops the entry. The caller now has the handle and closes it
      // outside the lock.
      FileHandle* handle = entry->handle;
      _OpenFile probe{key, nullptr, 0, false};
      HashRemove(table->files, &probe);
      LeaveCriticalSection(&table->lock);
      return handle;
    }
    LeaveCriticalSection(&table->lock);
    // With one read still running users is 1: the lock is left so that ReleaseOpenFile can lower
    // it, and the entry is tried again a second later.
    Sleep(1000);
    EnterCriticalSection(&table->lock);
  }
  LeaveCriticalSection(&table->lock);
  return nullptr;
}

// ---------------------------------------------------------------------------
// DOS-device names

void BuildDosDeviceTarget(char letter, char target[kDosDeviceTargetSize]) {
  // The same target the network provider removes when the manager is gone.
  static_assert(kDosDeviceTargetChars <= kDosDeviceTargetSize);
  BuildProviderDosDeviceTarget(letter, target);
}

void RemoveStaleDosDevices() {
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (IsDosDeviceInUse(letter)) RemoveDosDevice(letter);
}

bool IsDosDeviceInUse(char letter) {
  char name[3];
  char target[512];
  MakeDeviceName(letter, name);
  // A definition whose target does not fit the buffer is a definition too.
  return QueryDosDeviceA(name, target, sizeof target) != 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}
