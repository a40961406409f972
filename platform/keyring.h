// The login keyring through the Secret Service (GNOME Keyring, KWallet), by
// libsecret: one fixed-size key per configuration folder.
//
// Every call is bounded: a bus or service that does not answer within a few
// seconds counts as unavailable, and once one has failed to answer, the
// keyring counts as unavailable for the rest of the process, so that no later
// call waits again.
#pragma once

#include <cstddef>
#include <string>

enum class KeyringState {
  Found,        // the key was read
  Missing,      // the keyring answers and holds no key for the folder
  Damaged,      // the item is there but does not hold a key of the size asked for
  Unavailable,  // no session bus, no service, a locked collection, no answer
};

// Looks up the key of the folder (an absolute, resolved path). Never unlocks
// anything: a key in a locked collection is Unavailable.
KeyringState LookUpKeyringKey(const std::string& folder, unsigned char* key, size_t size);

// Adds the key of the folder to the default collection; never replaces an
// item that is there. False when the keyring is unavailable, the collection
// is locked or the item cannot be made.
bool StoreKeyringKey(const std::string& folder, const unsigned char* key, size_t size);
