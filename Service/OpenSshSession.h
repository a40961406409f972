// A saved drive that names an ssh_config Host (SessionT::GetOpenSshHost):
// before it connects, the ssh configuration is read for that name, as ssh
// reads it, and gives the drive its server (HostName) and port (Port, when
// the configuration has one), and what the drive leaves open: the user
// where it has none, a key from IdentityFile where it stores none, a proxy from
// ProxyJump where it has none, and ConnectTimeout where it keeps the
// default.
#pragma once

#include <string>

class SessionT;

// Does nothing for a drive without the name. False with the reason in
// *error when the configuration cannot be read as ssh would refuse it, or
// its ProxyJump names more than one hop; the drive is then left unchanged.
bool ApplyOpenSshConfig(SessionT* session, std::string* error);
