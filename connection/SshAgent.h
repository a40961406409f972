// SshAgentT: a client of an ssh-agent on its Unix socket (SSH_AUTH_SOCK). It
// lists the agent's keys and has one of them sign a login's data; the
// private keys never leave the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/transport/Block.h"

// One key the agent holds: its public key blob and the comment ssh-add gave it.
struct _AgentIdentity {
  std::string blob;
  std::string comment;
};

enum AgentMessage : uint8_t {
  SSH_AGENT_FAILURE = 5,
  SSH_AGENTC_REQUEST_IDENTITIES = 11,
  SSH_AGENT_IDENTITIES_ANSWER = 12,
  SSH_AGENTC_SIGN_REQUEST = 13,
  SSH_AGENT_SIGN_RESPONSE = 14,
};

enum : uint32_t {
  // Sign-request flags that pick the RSA signature's hash.
  SSH_AGENT_RSA_SHA2_256 = 2,
  SSH_AGENT_RSA_SHA2_512 = 4,
};

enum {
  // ssh-agent refuses messages above 256 KiB; so do we.
  kAgentMessageLimit = 256 * 1024,
  // An agent may ask its user to confirm a signature (ssh-add -c): the wait
  // for a reply is generous but not endless.
  kAgentReplyTimeoutMs = 120 * 1000,
};

// The agent's socket path from SSH_AUTH_SOCK, or null when none is set.
const char* GetAgentSocketPath();

// The sign-request flags for a signature algorithm ("rsa-sha2-256": 2).
uint32_t GetAgentSignFlags(const char* algorithm);

class SshAgentT {
 public:
  SshAgentT();
  ~SshAgentT();
  SshAgentT(const SshAgentT&) = delete;
  SshAgentT& operator=(const SshAgentT&) = delete;

  // Connects to the agent's socket; false when there is none to reach.
  bool Connect(const char* path);
  bool IsConnected() const { return fd_ >= 0; }
  // The agent's keys, in the agent's order.
  bool ListIdentities(std::vector<_AgentIdentity>* identities);
  // Has the agent sign data with the key of that blob under the signature
  // algorithm; appends the signature (string name, string raw signature)
  // framed as one SSH string. False when the agent refuses or answers with
  // another algorithm than the one asked for.
  bool Sign(const std::string& blob, const uint8_t* data, int32_t size, const char* algorithm, _Block* output);

 private:
  // Sends one framed request and reads the framed reply into reply.
  bool Exchange(_Block* request, _Block* reply);
  void Disconnect();

  int fd_;
};
