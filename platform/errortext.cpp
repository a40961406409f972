#include "platform/errortext.h"

#include <cstdlib>
#include <cstring>

#include "platform/device.h"

namespace {

struct _MessageText {
  DWORD code;
  const char* text;
};

const _MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    // The network provider's answers.
    {67, "The network name cannot be found."},                  // ERROR_BAD_NET_NAME
    {85, "The local device name is already in use."},           // ERROR_ALREADY_ASSIGNED
    {124, "The system call level is not correct."},             // ERROR_INVALID_LEVEL
    {1200, "The specified device name is invalid."},            // ERROR_BAD_DEVICE
    {1207, "Attempt to enumerate a non-container."},            // ERROR_NOT_CONTAINER
    {1222, "The network is not present or not started."},       // ERROR_NO_NETWORK
    {1223, "The operation was canceled by the user."},          // ERROR_CANCELLED
    {2250, "This network connection does not exist."},          // ERROR_NOT_CONNECTED
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
};

DWORD Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void*, DWORD messageId, DWORD, char* buffer, DWORD size, va_list*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) return Fail(ERROR_INVALID_PARAMETER);
  const char* text = nullptr;
  for (const _MessageText& message : kMessages)
    if (message.code == messageId) text = message.text;
  if (!text) return Fail(ERROR_MR_MID_NOT_FOUND);
  size_t length = strlen(text) + 2;  // with the closing "\r\n"
  char* out = buffer;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    size_t room = length + 1 > size ? length + 1 : size;
    out = static_cast<char*>(malloc(room));
    if (!out) return Fail(ERROR_OUTOFMEMORY);
    *reinterpret_cast<char**>(buffer) = out;
  } else if (length + 1 > size) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(out, text, length - 2);
  memcpy(out + length - 2, "\r\n", 3);
  return static_cast<DWORD>(length);
}
