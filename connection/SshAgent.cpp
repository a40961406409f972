/*
 * Carries requests to an ssh-agent and replies back over one stream socket, held in fd_. Connect
 * must succeed first; ListIdentities and Sign then each build a request block, pass it through
 * Exchange and check the type byte of the reply before reading further. Exchange adds and strips
 * the length prefix. A failed transfer closes the socket, so later calls return false until
 * Connect is called again, while a complete reply of an unwanted type leaves it open for the next
 * request.
 */
#include "connection/SshAgent.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/Fatal.h"

namespace {

bool WriteFully(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the process.
    ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadFully(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    pollfd waiting = {fd, POLLIN, 0};
    // The time-out covers each wait, not the whole read: it starts again after every piece that
    // arrives and after an interrupting signal.
    int ready = poll(&waiting, 1, kAgentReplyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the agent closed the connection before all the bytes came.
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

const char* GetAgentSocketPath() {
  const char* path = getenv("SSH_AUTH_SOCK");
  // A variable that is set but empty counts as unset. The pointer refers to the environment's own
  // storage, so the caller must not free it.
  return path && path[0] ? path : nullptr;
}

uint32_t GetAgentSignFlags(const char* algorithm) {
  FATAL_UNLESS(algorithm != nullptr);
  if (strcmp(algorithm, "rsa-sha2-256") == 0) return SSH_AGENT_RSA_SHA2_256;
  if (strcmp(algorithm, "rsa-sha2-512") == 0) return SSH_AGENT_RSA_SHA2_512;
  return 0;
}

SshAgentT::SshAgentT() : fd_(-1) {}

SshAgentT::~SshAgentT() { Disconnect(); }

void SshAgentT::Disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SshAgentT::Connect(const char* path) {
  FATAL_UNLESS(path != nullptr);
  Disconnect();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path and its terminator must both fit: a path of exactly sizeof sun_path characters is
  // refused, which keeps the strcpy below in bounds.
  if (strlen(path) >= sizeof address.sun_path) return false;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool SshAgentT::Exchange(_Block* request, _Block* reply) {
  if (fd_ < 0) return false;
  uint8_t frame[4];
  uint32_t length = static_cast<uint32_t>(request->length);
  // The length goes out high byte first and does not count these four bytes: 300 is sent as 0, 0,
  // 1, 44.
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  bool exchanged = WriteFully(fd_, frame, sizeof frame) && WriteFully(fd_, request->data, request->length) &&
                   ReadFully(fd_, frame, sizeof frame);
  uint32_t size = static_cast<uint32_t>(frame[0]) << 24 | static_cast<uint32_t>(frame[1]) << 16 |
                  static_cast<uint32_t>(frame[2]) << 8 | frame[3];
  // A reply needs at least its type byte. The upper limit is checked before the reserve, so the
  // agent's number cannot demand a huge buffer.
  exchanged = exchanged && size >= 1 && size <= kAgentMessageLimit;
  if (exchanged) {
    BlockClear(reply);
    BlockReserve(reply, static_cast<int32_t>(size));
    exchanged = ReadFully(fd_, BlockWritePointer(reply), size);
    if (exchanged) BlockExtend(reply, static_cast<int32_t>(size));
  }
  // A reply that was cut or too large leaves the stream out of step.
  if (!exchanged) Disconnect();
  return exchanged;
}

bool SshAgentT::ListIdentities(std::vector<_AgentIdentity>* identities) {
  FATAL_UNLESS(identities != nullptr);
  identities->clear();
  _Block* request = BlockNew(8);
  _Block* reply = BlockNew();
  BlockPutByte(request, SSH_AGENTC_REQUEST_IDENTITIES);
  uint8_t type = 0;
  uint32_t count = 0;
  bool listed = Exchange(request, reply) && BlockGetByte(reply, &type) && type == SSH_AGENT_IDENTITIES_ANSWER &&
                BlockGetUint32(reply, &count);
  // Each key takes at least its two string lengths.
  listed = listed && count <= static_cast<uint32_t>(BlockRemaining(reply)) / 8;
  for (uint32_t i = 0; listed && i < count; ++i) {
    _Block* blob = nullptr;
    _Block* comment = nullptr;
    listed = BlockGetStringBlock(reply, &blob) && BlockGetStringBlock(reply, &comment);
    if (listed) {
      identities->push_back(_AgentIdentity{
          std::string(reinterpret_cast<const char*>(blob->data), static_cast<size_t>(blob->length)),
          std::string(reinterpret_cast<const char*>(comment->data), static_cast<size_t>(comment->length))});
    }
    if (blob) BlockFree(blob);
    if (comment) BlockFree(comment);
  }
  // A key that cannot be read drops those before it too: the caller gets the full list or an empty
  // one.
  if (!listed) identities->clear();
  BlockFree(request);
  BlockFree(reply);
  return listed;
}

bool SshAgentT::Sign(const std::string& blob, const uint8_t* data, int32_t size, const char* algorithm,
                     _Block* output) {
  FATAL_UNLESS(data != nullptr && size >= 0 && algorithm != nullptr && output != nullptr);
  // The 16 spare bytes cover the 13 of framing: one type byte, two string lengths and the flags,
  // four bytes each.
  _Block* request = BlockNew(static_cast<int32_t>(blob.size()) + size + 16);
  _Block* reply = BlockNew();
  BlockPutByte(request, SSH_AGENTC_SIGN_REQUEST);
  BlockPutString(request, blob.data(), static_cast<int32_t>(blob.size()));
  BlockPutString(request, data, size);
  BlockPutUint32(request, GetAgentSignFlags(algorithm));
  uint8_t type = 0;
  _Block* signature = nullptr;
  bool signedOk = Exchange(request, reply) && BlockGetByte(reply, &type) && type == SSH_AGENT_SIGN_RESPONSE &&
                  BlockGetStringBlock(reply, &signature);
  // An agent that does not know the flags signs with the key type's own
  // algorithm, which the server would refuse under the name asked for.
  char name[64];
  signedOk = signedOk && BlockGetText(signature, name, sizeof name) && strcmp(name, algorithm) == 0;
  // The output is written only here, so a failed call leaves it as it was.
  if (signedOk) BlockPutString(output, signature->data, signature->length);
  if (signature) BlockFree(signature);
  BlockFree(request);
  BlockFree(reply);
  return signedOk;
}
