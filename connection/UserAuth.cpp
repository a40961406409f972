#include "connection/UserAuth.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "common/DebugLog.h"
#include "common/Fatal.h"
#include "common/Memory.h"
#include "common/SecretBuffer.h"
#include "common/Strings.h"
#include "connection/DriveConnection.h"
#include "connection/LoginKeys.h"
#include "connection/PublicKey.h"
#include "connection/Session.h"
#include "connection/UserInterfaceDelegate.h"
#include "connection/transport/KeyExchange.h"
#include "connection/transport/SshSession.h"

namespace {

const char kPassword[] = "password";
enum { kMaxPasswordPrompts = 3 };
const char kKeyboardInteractive[] = "keyboard-interactive";
const char kPublicKey[] = "publickey";

struct _Login {
  _SshSession* session;
  UserInterfaceDelegateT* delegate;
  SessionT* settings;
  const char* service;
  int* error;
  bool passwordTried;
  bool keyboardInteractiveTried;
  bool publicKeyTried;
  // The server refused the session's own key: a later cancelled fallback
  // prompt does not hide that.
  bool chosenKeyRefused;
  // The methods the server named last, joined by ','.
  std::string offered;
};

// A received message: its type and the block (type byte already read).
struct _Reply {
  _Block* block;
  uint8_t type;
};

bool IsCancel(int error) {
  return error == ConnectErrorPasswordCancelled || error == ConnectErrorPasswordChangeCancelled ||
         error == ConnectErrorKeyboardInteractiveCancelled;
}

// A prompt has been answered or shown: the user's time is not the server's,
// so the login's wait for the server starts again.
void PromptDone(_Login* login) { SessionStartStage(login->session); }

bool Receive(_Login* login, _Reply* reply) {
  BlockClear(reply->block);
  return RecvMessage(login->session, reply->block, nullptr) && BlockGetByte(reply->block, &reply->type);
}

void StartRequest(_Login* login, _Block* request, const char* method) {
  BlockClear(request);
  BlockPutByte(request, SSH_MSG_USERAUTH_REQUEST);
  BlockPutCString(request, login->settings->GetUsername());
  BlockPutCString(request, login->service);
  BlockPutCString(request, method);
}

// A "password" request for the given user name; with change, the old and
// the new password.
void PutPasswordRequest(_Login* login, _Block* request, const char* username, bool change, const char* password,
                        const char* newPassword) {
  BlockClear(request);
  BlockPutByte(request, SSH_MSG_USERAUTH_REQUEST);
  BlockPutCString(request, username);
  BlockPutCString(request, login->service);
  BlockPutCString(request, kPassword);
  BlockPutBool(request, change);
  BlockPutCString(request, password);
  if (change) BlockPutCString(request, newPassword);
}

bool Send(_Login* login, _Block* request) {
  bool sent = SendMessage(login->session, request);
  OPENSSL_cleanse(request->data, request->capacity);
  BlockClear(request);
  return sent;
}

void ShowBanner(_Login* login, _Block* message) {
  char* text = nullptr;
  if (!BlockGetTextCopy(message, &text)) return;
  UserInterfaceDelegateT* delegate = login->delegate;
  if (login->settings->GetShowBanner() && text[0] && delegate && delegate->banner) {
    delegate->banner(delegate->userData, text, login->settings);
    PromptDone(login);
  }
  MemFree(text);
}

bool ReadMethodList(_Login* login, _Block* message, char*** names, int* count) {
  if (!BlockGetNameList(message, names, count)) return false;
  login->offered.clear();
  for (int i = 0; i < *count; ++i) login->offered += (i ? "," : "") + std::string((*names)[i]);
  return true;
}

bool SearchMethods(_Login* login, char** names, int count);

// The methods the server lets the login go on with, for the debug log.
void LogMethodList(char** names, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string(names[i]);
  DebugLog(1, "Authentications that can continue: %s\n", list.c_str());
}

// Searches the methods the server named last.
bool SearchOfferedMethods(_Login* login) {
  _Block* list = BlockNew();
  BlockPutCString(list, login->offered.c_str());
  char** names = nullptr;
  int count = 0;
  bool result = BlockGetNameList(list, &names, &count) && SearchMethods(login, names, count);
  if (names) NameListFree(names, count);
  BlockFree(list);
  return result;
}

bool ListNames(_Login* login, _Block* message, const char* method, bool* contains, char*** names, int* count) {
  if (!ReadMethodList(login, message, names, count)) return false;
  *contains = NameListContains(method, *names, *count);
  return true;
}

// The delegate's password prompt; false (error 30003) when cancelled. The
// buffers hold the user name and the password last tried (empty before the
// first try), both editable.
bool AskPassword(_Login* login, char* username, int usernameSize, char* password, int passwordSize) {
  SessionT* settings = login->settings;
  UserInterfaceDelegateT* delegate = login->delegate;
  bool save = settings->GetPasswordState() != PasswordNotSaved;
  bool answered = delegate && delegate->passwordPrompt &&
                  delegate->passwordPrompt(delegate->userData, settings->GetServer(), username, usernameSize, password,
                                           passwordSize, &save);
  PromptDone(login);
  if (!answered) {
    *login->error = ConnectErrorPasswordCancelled;
    return false;
  }
  username[usernameSize - 1] = '\0';
  password[passwordSize - 1] = '\0';
  settings->SetPasswordState(save ? PasswordToSave : PasswordNotSaved);
  return true;
}

bool TryPassword(_Login* login) {
  if (login->passwordTried) return false;
  login->passwordTried = true;
  DebugLog(1, "Next authentication method: %s\n", kPassword);
  SessionT* settings = login->settings;
  UserInterfaceDelegateT* delegate = login->delegate;
  char username[kPromptBufferSize];
  SecretTextT<kPromptBufferSize> passwordSecret;  // the password buffers are kept out of core dumps
  auto& password = passwordSecret.Text();
  CopyString(username, settings->GetUsername(), sizeof username);
  CopyString(password, settings->GetSessionPassword(), sizeof password);

  _Block* request = BlockNew(512);
  _Reply reply = {SessionTakeBlock(login->session), 0};
  bool result = false;
  bool lastWasChange = false;
  SecretTextT<kPromptBufferSize> changedSecret;
  auto& changedPassword = changedSecret.Text();

  // Without a stored password the user is asked before anything is sent:
  // an empty password nobody typed would cost an attempt on the server's
  // lockout counter (and log into an account without a password).
  int prompts = password[0] != '\0' ? 0 : 1;  // times the user was asked
  bool running = password[0] != '\0' || AskPassword(login, username, sizeof username, password, sizeof password);
  if (running) {
    PutPasswordRequest(login, request, username, false, password, nullptr);
    running = Send(login, request);
  }

  while (running && Receive(login, &reply)) {
    if (reply.type == SSH_MSG_USERAUTH_SUCCESS) {
      settings->SetAuthOption(AuthPassword);
      settings->SetUsername(username);
      settings->SetPassword(lastWasChange ? changedPassword : password);
      result = true;
      break;
    }
    if (reply.type == SSH_MSG_USERAUTH_BANNER) {
      ShowBanner(login, reply.block);
      continue;
    }
    if (reply.type == SSH_MSG_USERAUTH_FAILURE) {
      char** names = nullptr;
      int count = 0;
      bool containsPassword = false;
      if (!ListNames(login, reply.block, kPassword, &containsPassword, &names, &count)) break;
      if (!containsPassword) {
        result = SearchMethods(login, names, count);
        NameListFree(names, count);
        break;
      }
      NameListFree(names, count);
      // As ssh's NumberOfPasswordPrompts: the user is asked three times at
      // most; after the third refusal the login fails.
      if (prompts >= kMaxPasswordPrompts) {
        DebugLog(1, "Password refused %d times; giving up\n", prompts);
        *login->error = ConnectErrorAuthFailed;
        break;
      }
      ++prompts;
      if (!AskPassword(login, username, sizeof username, password, sizeof password)) break;
      PutPasswordRequest(login, request, username, false, password, nullptr);
      running = Send(login, request);
      lastWasChange = false;
      continue;
    }
    if (reply.type == SSH_MSG_USERAUTH_INFO_REQUEST) {  // PASSWD_CHANGEREQ
      char prompt[kPromptBufferSize];
      if (!BlockGetText(reply.block, prompt, sizeof prompt)) break;
      SecretTextT<kPromptBufferSize> oldSecret, newSecret;
      auto& oldPassword = oldSecret.Text();
      auto& newPassword = newSecret.Text();
      CopyString(oldPassword, password, sizeof oldPassword);
      newPassword[0] = '\0';
      bool answered = delegate && delegate->passwordChange &&
                      delegate->passwordChange(delegate->userData, prompt, settings->GetServer(), username,
                                               oldPassword, newPassword, kPromptBufferSize, lastWasChange);
      PromptDone(login);
      if (!answered) {
        OPENSSL_cleanse(oldPassword, sizeof oldPassword);
        OPENSSL_cleanse(newPassword, sizeof newPassword);
        *login->error = ConnectErrorPasswordChangeCancelled;
        break;
      }
      oldPassword[sizeof oldPassword - 1] = '\0';
      newPassword[sizeof newPassword - 1] = '\0';
      PutPasswordRequest(login, request, username, true, oldPassword, newPassword);
      // The new password is the login's only once the server accepts it.
      CopyString(changedPassword, newPassword, sizeof changedPassword);
      OPENSSL_cleanse(oldPassword, sizeof oldPassword);
      OPENSSL_cleanse(newPassword, sizeof newPassword);
      running = Send(login, request);
      lastWasChange = true;
      continue;
    }
    break;
  }
  OPENSSL_cleanse(username, sizeof username);
  OPENSSL_cleanse(password, sizeof password);
  OPENSSL_cleanse(changedPassword, sizeof changedPassword);
  OPENSSL_cleanse(request->data, request->capacity);
  BlockFree(request);
  SessionGiveBlock(login->session, reply.block);
  return result;
}

// Answers one INFO_REQUEST into response; false with the error set when the
// request is malformed or the user cancels.
bool AnswerInfoRequest(_Login* login, _Block* message, _Block* response) {
  SessionT* settings = login->settings;
  UserInterfaceDelegateT* delegate = login->delegate;
  char name[kPromptBufferSize];
  char instruction[kPromptBufferSize];
  char language[kPromptBufferSize];
  uint32_t count = 0;
  if (!BlockGetText(message, name, sizeof name) || !BlockGetText(message, instruction, sizeof instruction) ||
      !BlockGetText(message, language, sizeof language) || !BlockGetUint32(message, &count)) {
    *login->error = ConnectErrorKeyboardInteractiveMalformed;
    return false;
  }
  BlockClear(response);
  BlockPutByte(response, SSH_MSG_USERAUTH_INFO_RESPONSE);
  BlockPutUint32(response, 0);
  if (count == 0) {
    if (name[0] || instruction[0]) {
      bool shown = delegate && delegate->keyboardInteractivePrompt &&
                   delegate->keyboardInteractivePrompt(delegate->userData, settings->GetUsername(),
                                                       settings->GetServer(), name, instruction, nullptr, false,
                                                       nullptr, 0);
      PromptDone(login);
      if (!shown) {
        *login->error = ConnectErrorKeyboardInteractiveCancelled;
        return false;
      }
    }
    return true;
  }
  uint32_t answered = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char prompt[kPromptBufferSize];
    bool echo = false;
    // A prompt that cannot be read ends the list: nothing after it is readable.
    if (!BlockGetText(message, prompt, sizeof prompt) || !BlockGetBool(message, &echo)) break;
    SecretTextT<kPromptBufferSize> answerSecret;  // zero-filled, kept out of core dumps
    auto& answer = answerSecret.Text();
    if (settings->GetAuthOption() == AuthPassword && settings->GetSessionPassword()[0]) {
      CopyString(answer, settings->GetSessionPassword(), sizeof answer);
    } else {
      bool given = delegate && delegate->keyboardInteractivePrompt &&
                   delegate->keyboardInteractivePrompt(delegate->userData, settings->GetUsername(),
                                                       settings->GetServer(), name, instruction, prompt, echo, answer,
                                                       sizeof answer);
      PromptDone(login);
      if (!given) {
        *login->error = ConnectErrorKeyboardInteractiveCancelled;
        return false;
      }
    }
    answer[sizeof answer - 1] = '\0';
    BlockPutCString(response, answer);
    OPENSSL_cleanse(answer, sizeof answer);
    ++answered;
  }
  uint8_t* countField = response->data + 1;
  countField[0] = static_cast<uint8_t>(answered >> 24);
  countField[1] = static_cast<uint8_t>(answered >> 16);
  countField[2] = static_cast<uint8_t>(answered >> 8);
  countField[3] = static_cast<uint8_t>(answered);
  return true;
}

bool TryKeyboardInteractive(_Login* login) {
  if (login->keyboardInteractiveTried) return false;
  login->keyboardInteractiveTried = true;
  DebugLog(1, "Next authentication method: %s\n", kKeyboardInteractive);
  _Block* request = BlockNew(512);
  _Reply reply = {SessionTakeBlock(login->session), 0};
  bool result = false;
  bool answersSent = false;

  StartRequest(login, request, kKeyboardInteractive);
  BlockPutCString(request, "");
  BlockPutCString(request, "");
  bool running = Send(login, request);

  while (running && Receive(login, &reply)) {
    if (reply.type == SSH_MSG_USERAUTH_SUCCESS) {
      result = true;
      break;
    }
    if (reply.type == SSH_MSG_USERAUTH_BANNER) {
      ShowBanner(login, reply.block);
      continue;
    }
    if (reply.type == SSH_MSG_USERAUTH_INFO_REQUEST) {
      if (!AnswerInfoRequest(login, reply.block, request)) break;
      running = Send(login, request);
      answersSent = true;
      continue;
    }
    if (reply.type == SSH_MSG_USERAUTH_FAILURE) {
      char** names = nullptr;
      int count = 0;
      bool containsMethod = false;
      if (!ListNames(login, reply.block, kKeyboardInteractive, &containsMethod, &names, &count)) break;
      if (containsMethod && answersSent) {
        NameListFree(names, count);
        // The stored password did not do: ask the user from now on.
        login->settings->SetPassword("");
        StartRequest(login, request, kKeyboardInteractive);
        BlockPutCString(request, "");
        BlockPutCString(request, "");
        running = Send(login, request);
        answersSent = false;
        continue;
      }
      result = SearchMethods(login, names, count);
      NameListFree(names, count);
      break;
    }
    break;
  }
  BlockFree(request);
  SessionGiveBlock(login->session, reply.block);
  return result;
}

// The name the key signs under. A key type with several signature
// algorithms ("ssh-rsa" keys: "rsa-sha2-512", "rsa-sha2-256") takes the
// first of them that the server lists in its "server-sig-algs"; without that
// list, or with none of them in it, the key type's own name.
const char* ChooseSignatureAlgorithm(_SshSession* session, const PublicKeyT* key) {
  int count = 0;
  char* const* accepted = SessionServerSigAlgs(session, &count);
  for (const char* const* algorithm = key->GetPublicKeySignatureAlgorithms(); accepted && *algorithm; ++algorithm)
    if (NameListContains(*algorithm, accepted, count)) return *algorithm;
  return key->GetPublicKeyMethod();
}

void NoteKeyRefused(_Login* login) {
  if (login->settings->GetAuthOption() == AuthPublicKey) login->chosenKeyRefused = true;
}

enum KeyOutcome { KeyAccepted, KeyRefused, KeySkipped, KeyEnded };

// Offers one key: the query without a signature and, when the server takes
// the key (PK_OK), the signed request. KeyRefused leaves the FAILURE reply's
// method list unread in reply; KeySkipped: the key could not sign, nothing
// more was sent.
KeyOutcome OfferKey(_Login* login, LoginKeysT* keys, int index, _Reply* reply) {
  PublicKeyT* key = keys->GetKey(index);
  _Block* blob = BlockNew(1024);
  key->SavePublicKeyToBlob(blob);
  const char* algorithm = ChooseSignatureAlgorithm(login->session, key);
  _Block* request = BlockNew(2048);
  KeyOutcome outcome = KeyEnded;
  char fingerprint[kFingerprintSha256Size];
  if (!key->GeneratePublicKeyFingerprintSha256(fingerprint, sizeof fingerprint)) fingerprint[0] = '\0';
  DebugLog(1, "Offering public key: %s %s %s\n", keys->Describe(index), key->GetPublicKeyMethod(), fingerprint);

  StartRequest(login, request, kPublicKey);
  BlockPutBool(request, false);
  BlockPutCString(request, algorithm);
  BlockPutString(request, blob->data, blob->length);
  bool running = Send(login, request);

  bool accepted = false;
  while (running && Receive(login, reply)) {
    if (reply->type == SSH_MSG_USERAUTH_BANNER) {
      ShowBanner(login, reply->block);
      continue;
    }
    if (reply->type == SSH_MSG_USERAUTH_INFO_REQUEST) {  // PK_OK
      char name[kMethodNameSize];
      _Block* echoed = nullptr;
      if (BlockGetText(reply->block, name, sizeof name) && BlockGetStringBlock(reply->block, &echoed)) {
        accepted = strcmp(name, algorithm) == 0 && echoed->length == blob->length &&
                   memcmp(echoed->data, blob->data, blob->length) == 0;
      }
      if (echoed) BlockFree(echoed);
    } else if (reply->type == SSH_MSG_USERAUTH_FAILURE) {
      outcome = KeyRefused;
    }
    break;
  }

  if (accepted) {
    StartRequest(login, request, kPublicKey);
    BlockPutBool(request, true);
    BlockPutCString(request, algorithm);
    BlockPutString(request, blob->data, blob->length);
    _Block* sessionId = GetSessionId(login->session);
    _Block* signedData = BlockNew(request->length + sessionId->length + 8);
    BlockPutString(signedData, sessionId->data, sessionId->length);
    BlockPutBytes(signedData, request->data, request->length);
    bool signedOk = keys->Sign(index, signedData, request, algorithm);
    BlockFree(signedData);
    if (!signedOk) {
      BlockClear(request);
      outcome = KeySkipped;
    } else if (Send(login, request)) {
      while (Receive(login, reply)) {
        if (reply->type == SSH_MSG_USERAUTH_BANNER) {
          ShowBanner(login, reply->block);
          continue;
        }
        if (reply->type == SSH_MSG_USERAUTH_SUCCESS) outcome = KeyAccepted;
        else if (reply->type == SSH_MSG_USERAUTH_FAILURE) outcome = KeyRefused;
        break;
      }
    }
  }
  BlockFree(blob);
  BlockFree(request);
  return outcome;
}

// Offers the login's keys one after the other while the server still takes
// public keys, then searches the other methods the server names.
bool TryPublicKey(_Login* login) {
  if (login->publicKeyTried) return false;
  login->publicKeyTried = true;
  DebugLog(1, "Next authentication method: %s\n", kPublicKey);
  *login->error = ConnectErrorPublicKeyFailed;
  LoginKeysT keys(login->settings);
  if (keys.GetCount() == 0) return false;

  _Reply reply = {SessionTakeBlock(login->session), 0};
  bool result = false;
  bool ended = false;
  for (int i = 0; i < keys.GetCount(); ++i) {
    KeyOutcome outcome = OfferKey(login, &keys, i, &reply);
    if (outcome == KeyAccepted) {
      login->settings->SetAuthOption(AuthPublicKey);
      result = true;
      break;
    }
    if (outcome == KeySkipped) continue;
    if (outcome == KeyEnded) {
      ended = true;
      break;
    }
    NoteKeyRefused(login);
    char** names = nullptr;
    int count = 0;
    bool more = false;
    if (!ListNames(login, reply.block, kPublicKey, &more, &names, &count)) {
      ended = true;
      break;
    }
    NameListFree(names, count);
    if (!more) break;
  }
  SessionGiveBlock(login->session, reply.block);
  if (!result && !ended) result = SearchOfferedMethods(login);
  return result;
}

bool SearchMethods(_Login* login, char** names, int count) {
  LogMethodList(names, count);
  for (int i = 0; i < count; ++i) {
    *login->error = ConnectErrorAuthFailed;
    bool succeeded = false;
    if (strcmp(names[i], kPassword) == 0) succeeded = TryPassword(login);
    else if (strcmp(names[i], kKeyboardInteractive) == 0) succeeded = TryKeyboardInteractive(login);
    else if (strcmp(names[i], kPublicKey) == 0) succeeded = TryPublicKey(login);
    else continue;
    if (succeeded) return true;
    if (IsCancel(*login->error)) return false;
  }
  return false;
}

bool ChooseMethod(_Login* login, char** names, int count) {
  *login->error = ConnectErrorAuthFailed;
  LogMethodList(names, count);
  bool succeeded = false;
  switch (login->settings->GetAuthOption()) {
    case AuthPassword:
      if (NameListContains(kPassword, names, count)) succeeded = TryPassword(login);
      else *login->error = ConnectErrorNoPasswordMethod;
      break;
    case AuthKeyboardInteractive:
      if (NameListContains(kKeyboardInteractive, names, count)) succeeded = TryKeyboardInteractive(login);
      else *login->error = ConnectErrorNoKeyboardInteractiveMethod;
      break;
    case AuthPublicKey:
      if (NameListContains(kPublicKey, names, count)) succeeded = TryPublicKey(login);
      else *login->error = ConnectErrorNoPublicKeyMethod;
      break;
    default:
      break;
  }
  if (succeeded) return true;
  if (IsCancel(*login->error)) return false;
  return SearchMethods(login, names, count);
}

// The login's outcome for the caller. Success leaves no code behind: what
// fails after it has a code of its own. A failure keeps what the methods
// set, unless the server ended the connection or a packet failed its check
// (that reason, except after the user cancelled a prompt), or the server
// kept the login waiting past the time-out; a cancelled fallback prompt
// after the server refused the session's own key reports the refusal.
bool EndLogin(_Login* login, bool result) {
  int* error = login->error;
  if (result) {
    *error = ConnectErrorGeneric;
    return true;
  }
  int noted = SessionFailureError(login->session);
  if (IsCancel(*error)) {
    if (login->chosenKeyRefused) *error = ConnectErrorPublicKeyFailed;
  } else if (noted) {
    *error = noted;
  } else if (SessionTimedOut(login->session)) {
    *error = ConnectErrorAuthTimedOut;
  }
  // What the server would still take, as ssh reports it; also after a
  // cancelled prompt, which leaves the login as refused as a wrong answer.
  if (!noted && !SessionTimedOut(login->session) && !login->offered.empty())
    SessionNoteFailure(login->session, SessionFailureAuthRefused, 0, login->offered.c_str());
  return false;
}

}  // namespace

bool Login(_SshSession* session, UserInterfaceDelegateT* delegate, SessionT* settings, const char* service,
           int* error) {
  FATAL_UNLESS(session && settings && service && error);
  if (delegate && delegate->progress) delegate->progress(delegate->userData, ProgressAuthenticating);
  SessionStartStage(session);
  _Login login = {session, delegate, settings, service, error, false, false, false, false, {}};
  if (!RequestService(session, "ssh-userauth")) return EndLogin(&login, false);

  _Block* request = BlockNew(256);
  StartRequest(&login, request, "none");
  bool running = Send(&login, request);
  BlockFree(request);

  _Reply reply = {SessionTakeBlock(session), 0};
  bool result = false;
  while (running && Receive(&login, &reply)) {
    if (reply.type == SSH_MSG_USERAUTH_SUCCESS) {
      result = true;
    } else if (reply.type == SSH_MSG_USERAUTH_BANNER) {
      ShowBanner(&login, reply.block);
      continue;
    } else if (reply.type == SSH_MSG_USERAUTH_FAILURE) {
      char** names = nullptr;
      int count = 0;
      if (ReadMethodList(&login, reply.block, &names, &count)) {
        result = ChooseMethod(&login, names, count);
        NameListFree(names, count);
      }
    }
    break;
  }
  SessionGiveBlock(session, reply.block);
  if (result) SessionAuthenticated(session);
  if (result && delegate && delegate->progress) delegate->progress(delegate->userData, ProgressAuthenticated);
  return EndLogin(&login, result);
}
