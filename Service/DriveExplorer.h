// Opening the file manager on a mounted drive.
#pragma once

#include "Service/requests/Drive.h"

// Asks the drive's connection for its home folder and opens it in the file
// manager on a thread of its own; the status of the question.
DriveStatus OpenDriveInExplorer(Drive* drive);
