// Drives handed over by other processes of the user. The driver serves one
// client process, so the process that is its client (the manager, or the
// first quillmere-mount) also serves the drives of every later
// quillmere-mount: each connects to the user's local channel, sends its
// drive's letter and settings, and stays as the drive's front while this
// process connects, mounts and serves the drive in its own drive table.
//
// The connection's questions (host key, password, keyboard-interactive,
// password change, banner, stages) are passed to the front and answered in
// its terminal while the drive connects. A drive that later loses its
// connection reconnects on its own: then nobody is asked, the stored
// password is used and only the host key the front accepted is accepted.
//
// One process of the user serves: the one holding the named mutex
// "QUILLMERE_DRIVE_HANDOFF", which the system drops when it dies.
#pragma once

#include "platform/sync.h"
#include "platform/ui/ui.h"

struct DriveTable;
struct DriveHandoff;

// Takes the serving role without waiting: null when another process of the
// user has it (*servedElsewhere then true, when given) or there is no
// runtime directory. Claim before opening the driver channel.
DriveHandoff* ClaimDriveHandoff(bool* servedElsewhere = nullptr);
// The manager's message box when a quillmere-mount serves the driver.
void ShowDrivesServedElsewhere();
// Listens on the channel and serves fronts into the table (whose channel
// and pump are running). False when the channel cannot be made; the role
// is still held until StopDriveHandoff.
bool StartDriveHandoff(DriveHandoff* handoff, DriveTable* table);
// Stops listening, ends every handed drive (disconnected and unmounted,
// its front told), waits for their threads and gives up the role. Before
// the pump stops and the drive table goes. Null is allowed.
void StopDriveHandoff(DriveHandoff* handoff);

// The fronts being served (connecting or mounted).
int HandedDriveCount(DriveHandoff* handoff);
// Set while no front is served; not to be closed.
HANDLE HandoffIdleEvent(DriveHandoff* handoff);

// The tray menu's items of the handed drives that are mounted, "(X:) user@host
// (quillmere-mount)", with the drive letter's command; true when there was
// one. Nothing when this process serves no fronts.
bool AppendHandedDriveItems(HMENU menu, UINT firstLetterCommand);
