// User authentication: "none" first to learn the server's methods, then the
// session's chosen method, then the others the server names, each at most
// once per login. Prompts go through the delegate.
#pragma once

class SessionT;
class UserInterfaceDelegateT;
struct _SshSession;

enum UserAuthMessage : unsigned char {
  SSH_MSG_USERAUTH_REQUEST = 50,
  SSH_MSG_USERAUTH_FAILURE = 51,
  SSH_MSG_USERAUTH_SUCCESS = 52,
  SSH_MSG_USERAUTH_BANNER = 53,
  SSH_MSG_USERAUTH_INFO_REQUEST = 60,  // also PASSWD_CHANGEREQ and PK_OK
  SSH_MSG_USERAUTH_INFO_RESPONSE = 61,
};

// Logs in for the given service. On failure *error holds the reason.
bool Login(_SshSession* session, UserInterfaceDelegateT* delegate, SessionT* settings, const char* service,
           int* error);
