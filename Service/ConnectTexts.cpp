/*
 * Turns the numeric result of a connection attempt, and the number of the stage it has reached,
 * into English text. Both lookups read constant tables: an error code is searched for by value,
 * while a stage number indexes its array directly. An error row holds a title, a text and a
 * control id together, so one call gives a caller what it needs to show the message and point at a
 * field. The strings are literals that live as long as the program, so callers may keep the
 * pointers and must not free them. Numbers outside the tables get a fallback, not a failure.
 */
#include "Service/ConnectTexts.h"

namespace {

// Serves only the fallback at the end of GetConnectErrorMessage. No row of the table uses it, so
// its wording has to suit a failure about which nothing more is known.
const char kGenericFailureText[] =
    "We were unable to connect to the server using the information you provided. Check your connection settings or "
    "your network connection.";
// Shared by the rows 10000 and 10003, which differ only in their titles. A change here shows under
// both.
const char kSocketErrorText[] =
    "We were unable to connect to the server because something is wrong with your network connection. If you can "
    "connect using other programs, try rebooting  your computer and try again.";
// Shared by the rows 30000 and 30006. It names no login method, because 30000 doesn't say which
// one failed.
const char kAuthenticationFailedText[] =
    "We were able to connect to the server, but it wasn't able to authenticate you.";

// Keeps the message as a nested whole, so the lookup can hand it out without copying field by
// field. Initialisers follow the field order: the code, then title, text and control in inner
// braces.
struct _ConnectErrorRow {
  // Has to be unique in the table: the search stops at the first match, so a second row with the
  // same code would never be reached.
  int code;
  // Two pointers to literals and an int, so copying it out copies no text.
  _ConnectErrorMessage message;
};

// The codes come in groups: 1001 to 1003 for the drive, 10000 on for network and proxy, 20000 on
// for the SSH exchange, 30000 on for the login and 40000 on for SFTP. The gaps between them are
// why rows are searched and not indexed. Row order has no effect on the result. The control is
// picked per row, not per group: 10005 points at the connect button, but 10006 at the proxy
// control.
const _ConnectErrorRow kConnectErrors[] = {
    {1001,
     {"Drive Failed to Reconnect",
      "Your connection to this server was disrupted, and we were unable to reconnect.", kDriveNameControl}},
    {1002,
     {"Unable to Mount Drive",
      "Your connection to the server succeeded but Windows prevented us from mounting a drive to it.",
      kDriveLetterControl}},
    {1003,
     {"Drive Letter Already Taken",
      "The drive letter you chose was taken by another application before we could reserve it. The list has been "
      "updated. Try to pick another drive letter.",
      kDriveLetterControl}},
    {10000, {"Socket Error", kSocketErrorText, kConnectButton}},
    {10001,
     {"Host Unknown",
      "We were unable to connect to the server because the network was unable to find a translation for the server "
      "address you gave. Check the spelling of the server address and your network connection and try again. ",
      kConnectButton}},
    {10002,
     {"Invalid Address",
      "We were unable to connect to the server because the network did not understand the server address you gave. "
      "Check the spelling of the server address and try again. ",
      kConnectButton}},
    {10003, {"Network Unreachable", kSocketErrorText, kConnectButton}},
    {10004,
     {"Connection Timed Out",
      "We were unable to connect to the server because it took too long to respond. The server might be down or your "
      "network connection may be broken.",
      kConnectButton}},
    {10005,
     {"Connection Refused",
      "We were able to contact the server, but it refused your connection. Check to see if the server's SSH component "
      "is running or if a firewall is blocking access.",
      kConnectButton}},
    {10006,
     {"Proxy Refused the Connection",
      "We were able to log in to the proxy server, but it refused to forward a connection to the server you gave. "
      "The proxy might not allow port forwarding for your account.",
      kProxyControl}},
    {10007,
     {"Server Unreachable Through the Proxy",
      "We were able to log in to the proxy server, but it could not connect to the server you gave. Check the server "
      "address and port, and whether the proxy can reach that server.",
      kProxyControl}},
    {20000,
     {"Incompatible SSH Versions",
      "We were able to connect to the server, but it is running an unsupported SSH server.", kConnectButton}},
    {20001,
     {"Incompatible SSH Algorithms",
      "We were able to connect to the server, but it is running an unsupported SSH server version.", kConnectButton}},
    {20002,
     {"Key Exchange Failed", "We were able to connect to the server, but we failed to exchange cryptographic keys.",
      kConnectButton}},
    {20003,
     {"SSH Version Exchange Timed Out",
      "We were able to connect to the server, but it did not send its SSH version in time. The server might be "
      "overloaded, or the port might not belong to an SSH server.",
      kConnectButton}},
    {20004,
     {"Key Exchange Timed Out",
      "We were able to connect to the server, but it stopped answering while we exchanged cryptographic keys.",
      kConnectButton}},
    {20005,
     {"Server Closed the Connection",
      "We were able to connect to the server, but it ended the connection.", kConnectButton}},
    {20006,
     {"Corrupted Data Received",
      "We were able to connect to the server, but data from it failed its integrity check. The network or a device "
      "between you and the server may be damaging or altering the traffic.",
      kConnectButton}},
    {20007,
     {"Host Key Signature Invalid",
      "We were able to connect to the server, but it could not prove that it holds its host key: its signature did "
      "not verify. Someone may be impersonating the server.",
      kConnectButton}},
    {30000, {"User Authentication Failed", kAuthenticationFailedText, kAuthenticationControl}},
    {30001,
     {"Password Authentication Unsupported",
      "We were able to connect to the server, but it doesn't support password authentication.",
      kAuthenticationControl}},
    {30002,
     {"Password Authentication Failed",
      "We were able to connect to the server, but it wasn't able to authenticate you with the passwords provided.",
      kPasswordControl}},
    {30003,
     {"Password Authentication Cancelled",
      "We were able to connect to the server, but you cancelled when the server asked for a password.",
      kPasswordControl}},
    {30004,
     {"Password Change Cancelled",
      "We were able to connect to the server, but you cancelled when the server request that you change your "
      "password before continuing.",
      kPasswordControl}},
    {30005,
     {"Keyboard-Interactive Authentication Unsupported",
      "We were able to connect to the server, but it doesn't support keyboard-interactive authentication.",
      kAuthenticationControl}},
    {30006, {"Keyboard-Interactive Authentication Failed", kAuthenticationFailedText, kAuthenticationControl}},
    {30007,
     {"Keyboard Interactive Authentication Cancelled",
      "We were able to connect to the server, but you cancelled when the server requested information.",
      kAuthenticationControl}},
    {30008,
     {"Public Key Authentication Unsupported",
      "We were able to connect to the server, but it doesn't support public key authentication.",
      kAuthenticationControl}},
    {30009,
     {"Public Key Authentication Failed",
      "We were able to connect to the server, but it wasn't able to authenticate you using the public key you "
      "specified.",
      kAuthenticationControl}},
    {30010,
     {"Public Key Authentication Cancelled",
      "We were able to connect to the server, but you cancelled when the server needed to verify your public key.",
      kAuthenticationControl}},
    {30011,
     {"Authentication Timed Out",
      "We were able to connect to the server, but it stopped answering while we logged in.", kConnectButton}},
    {40000,
     {"Connection Failed: Server Doesn't Support SFTP",
      "We were able to connect to the server, but it doesn't support SFTP (Secure File Transfer).", kServerControl}},
    {40001,
     {"Incompatible SFTP Versions",
      "We were able to connect to the server, but it doesn't support a compatible SFTP (Secure File Transfer) "
      "version.",
      kServerControl}},
    {40002,
     {"SFTP Start Timed Out",
      "We were able to log in to the server, but it stopped answering while we started SFTP (Secure File Transfer).",
      kServerControl}},
    {40003,
     {"Remote Folder Not Found",
      "We were able to log in to the server, but the folder you gave as the drive's directory does not exist there. "
      "Check the directory's spelling.",
      kDirectoryControl}},
    {40004,
     {"SFTP Server Ended",
      "We were able to log in to the server, but its SFTP (Secure File Transfer) program ended before it answered. "
      "The server's SFTP subsystem might be broken.",
      kServerControl}},
    {40005,
     {"Remote Folder Unusable",
      "We were able to log in to the server, but the folder you gave as the drive's directory cannot be used: it is "
      "not a folder, or you may not open it.",
      kDirectoryControl}},
};

// The position in this array is the stage number, starting at 0. Stages come in pairs, an even
// number for the start of a step and the next odd one for its end: 4 is "Exchanging SSH
// versions..." and 5 is "Exchanged compatible SSH versions.". An entry put in or taken out in the
// middle shifts the later ones, so the callers' stage numbers must change with it.
const char* const kStageTexts[] = {
    "Resolving host...",
    "Resolved host.",
    "Connecting to host...",
    "Connected to host.",
    "Exchanging SSH versions...",
    "Exchanged compatible SSH versions.",
    "Negotiating cryptographic algorithms...",
    "Negotiated cryptographic algorithms.",
    "Securely exchanging cryptographic keys...",
    "Cryptographic keys exchanged.",
    "Authenticating login...",
    "Authenticated login.",
    "Proxy connecting to destination...",
    "Proxy connected to destination.",
    "Initializing SFTP subsystem...",
    "Initialized SFTP subsystem.",
    "Launching Windows Explorer...",
    "Launched Windows Explorer.",
};

}  // namespace

// Searches the rows from the top and returns a copy of the message. Code 10005 gives "Connection
// Refused" with kConnectButton.
_ConnectErrorMessage GetConnectErrorMessage(int code) {
  for (const _ConnectErrorRow& row : kConnectErrors) {
    if (row.code == code) return row.message;
  }
  // Codes in the gaps, such as 10008, end up here, and so do 0 and negative ones. Title and text
  // are therefore never null for the caller.
  return {"Connection Failed", kGenericFailureText, kConnectButton};
}

const char* GetProgressStageText(int stage) {
  // The upper limit comes from the array itself, so it follows when stages are added. With 18
  // entries, 17 is the last valid stage and 18 gives the empty string. That result, unlike a null
  // pointer, can go straight into a control or a format call.
  if (stage < 0 || stage >= static_cast<int>(sizeof kStageTexts / sizeof kStageTexts[0])) return "";
  return kStageTexts[stage];
}
