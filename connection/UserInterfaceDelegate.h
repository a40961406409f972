// UserInterfaceDelegateT: how the connection library reaches the user while
// it connects. All callbacks run on the thread that called Connect.
#pragma once

#include <cstdint>

struct _HostKeyMethod;
class SessionT;

enum { kPromptBufferSize = 257 };

// Connect stages reported through the progress callback. 16 and 17 are the
// manager's own.
enum SessionProgress : int32_t {
  ProgressResolvingHost = 0,
  ProgressResolvedHost = 1,
  ProgressConnectingToHost = 2,
  ProgressConnectedToHost = 3,
  ProgressExchangingVersions = 4,
  ProgressExchangedVersions = 5,
  ProgressNegotiatingAlgorithms = 6,
  ProgressNegotiatedAlgorithms = 7,
  ProgressExchangingKeys = 8,
  ProgressKeysExchanged = 9,
  ProgressAuthenticating = 10,
  ProgressAuthenticated = 11,
  ProgressProxyConnecting = 12,
  ProgressProxyConnected = 13,
  ProgressInitializingSftp = 14,
  ProgressInitializedSftp = 15,
  ProgressLaunchingExplorer = 16,
  ProgressLaunchedExplorer = 17,
};

class UserInterfaceDelegateT {
 public:
  void* userData;
  void (*banner)(void* userData, const char* text, SessionT* session);
  void (*progress)(void* userData, int stage);
  bool (*passwordPrompt)(void* userData, const char* host, char* username, int usernameSize, char* password,
                         int passwordSize, bool* save);
  bool (*keyboardInteractivePrompt)(void* userData, const char* username, const char* host, const char* name,
                                    const char* instruction, const char* prompt, bool echo, char* answer,
                                    int answerSize);
  bool (*hostKeyCheck)(void* userData, const char* host, _HostKeyMethod* hostKeyMethod, const uint8_t* blob,
                       int blobLength, const uint8_t* digest, int digestLength);
  bool (*passwordChange)(void* userData, const char* prompt, const char* host, const char* username,
                         char* oldPassword, char* newPassword, int size, bool repeat);
};
