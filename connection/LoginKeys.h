// LoginKeysT: the keys a public-key login offers, in the order ssh offers
// them: the session's own key file first, then its further identity keys,
// then the keys of the ssh-agent (when the session uses one), each key once. Agent keys are
// held as public keys only; the agent signs for them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/PublicKey.h"
#include "connection/SshAgent.h"

class SessionT;

class LoginKeysT {
 public:
  explicit LoginKeysT(const SessionT* settings);
  ~LoginKeysT();
  LoginKeysT(const LoginKeysT&) = delete;
  LoginKeysT& operator=(const LoginKeysT&) = delete;

  int GetCount() const { return static_cast<int>(entries_.size()); }
  // The key's public part: its blob and signature algorithms (borrowed).
  PublicKeyT* GetKey(int index) const;
  // Whether the agent holds the key (false: one of the session's key files).
  bool IsAgentKey(int index) const;
  // Where the key comes from, for the log: "key file" or the agent's comment.
  const char* Describe(int index) const;
  // Signs the data's unread bytes under the algorithm and appends the
  // signature string to output.
  bool Sign(int index, _Block* data, _Block* output, const char* algorithm);

 private:
  struct _Entry {
    PublicKeyT* key;     // the session's (borrowed) or one made here from an agent blob
    bool fromAgent;
    std::string blob;    // the agent's blob, for its sign request
    std::string description;
  };
  void AddAgentKeys(const char* path, std::set<std::string>* offered);

  std::vector<_Entry> entries_;
  std::vector<std::unique_ptr<PublicKeyT>> agentKeys_;
  SshAgentT agent_;
};
