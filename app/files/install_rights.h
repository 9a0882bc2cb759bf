// Why the installer of an update could not get the rights it needs, told
// in words the user can act on.
//
// pkexec (and a launcher standing in for it) exits with 127 when no
// authorization could be obtained: no system message bus, no polkit
// authority on it, no authentication agent to ask the user, or a user who
// may not install; and with 126 when the user dismissed the authentication
// dialog. Any other code is the package installer's own.
#pragma once

#include <string>

namespace install_rights {

enum class Missing {
  kNone,       // not a question of rights: the installer's own failure
  kDismissed,  // the user closed the authentication dialog
  kSystemBus,  // no system message bus to reach the authority through
  kAuthority,  // a system bus without the polkit authority
  kAgent,      // the authority is there: no agent asked the user, or the user may not install
};

// What the exit code says was missing; for 127 the system bus named by
// DBUS_SYSTEM_BUS_ADDRESS (else the standard socket) is asked whether the
// polkit authority answers there. Blocks for up to a few seconds: not on
// the UI thread.
Missing Diagnose(int exitCode);

// The window's text for a missing right (empty for kNone): what is missing,
// where the downloaded package lies and how to install it by hand.
std::wstring Describe(Missing missing, const std::string& package);

// The command that installs the package by hand, its path one shell word.
std::wstring InstallCommand(const std::string& package);

}  // namespace install_rights
