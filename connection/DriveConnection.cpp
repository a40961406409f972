#include "connection/DriveConnection.h"

const char* DriveStatusName(int32_t status) {
  static const char* const names[] = {
      "Success",          "EndOfFile",     "NoSuchFile",       "NoMoreFiles", "ObjectNameNotFound",
      "InvalidPath",      "AlreadyExists", "FileIsADirectory", "NotADirectory", "PermissionDenied",
      "ConnectionLost",   "TimedOut",      "GeneralError",     "DirectoryNotEmpty",
      "MaxStatus",
  };
  if (status < 0 || status > MaxStatus) return "Unknown";
  return names[status];
}
