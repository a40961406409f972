// The manager's end of the network provider's message: one thread that
// waits for the provider's ready event, carries out the request in the
// shared message against the drive table and the saved drives, and signals
// the processed event. The provider holds the named mutex for the whole
// exchange, so the thread works on the mapped bytes without a lock.
#pragma once

#include <cstdint>

struct DriveTable;
class ManagerT;
struct ProviderServer;

// Creates the events, the named mutex, the two named events and the mapping,
// and clears the enumeration slots. Failing to create a named object is a
// fatal internal error.
ProviderServer* CreateProviderServer(DriveTable* table, ManagerT* manager);
// Starts the server thread (a second start is a fatal internal error).
void StartProviderServer(ProviderServer* server);
// Stops the server thread and waits for it (no thread: fatal).
void StopProviderServer(ProviderServer* server);
void DestroyProviderServer(ProviderServer* server);

// Carries out one message of 1048 bytes in place, as the server thread does.
void ProcessProviderMessage(ProviderServer* server, uint8_t* message);
