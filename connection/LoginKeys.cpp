#include "connection/LoginKeys.h"

#include <set>

#include "common/Fatal.h"
#include "connection/Session.h"

namespace {

std::string BlobOf(PublicKeyT* key) {
  _Block* blob = BlockNew(1024);
  std::string bytes;
  if (key->SavePublicKeyToBlob(blob))
    bytes.assign(reinterpret_cast<const char*>(blob->data), static_cast<size_t>(blob->length));
  BlockFree(blob);
  return bytes;
}

}  // namespace

LoginKeysT::LoginKeysT(const SessionT* settings) {
  FATAL_UNLESS(settings != nullptr);
  // Each key is offered once: a later file or agent key that is one
  // already in the list is passed over.
  std::set<std::string> offered;
  PublicKeyT* own = settings->GetPublicKey();
  if (own && own->GetCurrentMethod()) {
    std::string blob = BlobOf(own);
    offered.insert(blob);
    entries_.push_back(_Entry{own, false, blob, "key file"});
  }
  for (const std::shared_ptr<PublicKeyT>& identity : settings->GetIdentityKeys()) {
    if (!identity || !identity->GetCurrentMethod()) continue;
    std::string blob = BlobOf(identity.get());
    if (!offered.insert(blob).second) continue;
    entries_.push_back(_Entry{identity.get(), false, blob, "key file"});
  }
  if (settings->GetUseAgent())
    AddAgentKeys(settings->GetAgentSocket()[0] ? settings->GetAgentSocket() : GetAgentSocketPath(), &offered);
}

LoginKeysT::~LoginKeysT() = default;

void LoginKeysT::AddAgentKeys(const char* path, std::set<std::string>* offered) {
  std::vector<_AgentIdentity> identities;
  if (!path || !agent_.Connect(path) || !agent_.ListIdentities(&identities)) return;
  for (const _AgentIdentity& identity : identities) {
    if (offered->count(identity.blob)) continue;
    _Block* blob = BlockNew(static_cast<int32_t>(identity.blob.size()) + 1);
    BlockPutBytes(blob, identity.blob.data(), static_cast<int32_t>(identity.blob.size()));
    auto key = std::make_unique<PublicKeyT>();
    // Certificates and key types this system does not sign with are passed
    // over: the key read must give back the agent's blob.
    bool known = key->LoadPublicKeyFromBlob(blob) && BlobOf(key.get()) == identity.blob;
    BlockFree(blob);
    if (!known || !offered->insert(identity.blob).second) continue;
    entries_.push_back(_Entry{key.get(), true, identity.blob, "agent key " + identity.comment});
    agentKeys_.push_back(std::move(key));
  }
}

PublicKeyT* LoginKeysT::GetKey(int index) const {
  FATAL_UNLESS(index >= 0 && index < GetCount());
  return entries_[index].key;
}

bool LoginKeysT::IsAgentKey(int index) const {
  FATAL_UNLESS(index >= 0 && index < GetCount());
  return entries_[index].fromAgent;
}

const char* LoginKeysT::Describe(int index) const {
  FATAL_UNLESS(index >= 0 && index < GetCount());
  return entries_[index].description.c_str();
}

bool LoginKeysT::Sign(int index, _Block* data, _Block* output, const char* algorithm) {
  FATAL_UNLESS(index >= 0 && index < GetCount() && data && output && algorithm);
  _Entry& entry = entries_[index];
  if (!entry.fromAgent) return entry.key->GeneratePublicKeySignatureWith(data, output, algorithm);
  return agent_.Sign(entry.blob, BlockReadPointer(data), BlockRemaining(data), algorithm, output);
}
