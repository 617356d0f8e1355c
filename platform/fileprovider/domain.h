// Domain: one location that the File Provider system shows for this program
// (an account's workspaces, or a legacy single-workspace location).
//
// A plain value. The identifier is the domain's only key: the system and the
// program find a domain by comparing identifiers as exact texts. It comes
// partly from the service (a workspace id), so it must never be used as a raw
// path component. The flags are the system's view of the domain, read by the
// application before it sends the user there.
#pragma once

#include <string>

namespace vantrel::fp {

struct Domain {
  std::string identifier;
  std::string displayName;
  // False when the user switched the location off in the system's settings.
  bool userEnabled = true;
  // True while the system keeps the domain but does not synchronise it.
  bool isDisconnected = false;
  // True when the system does not show the domain to the user.
  bool isHidden = false;

  friend bool operator==(const Domain&, const Domain&) = default;
};

}  // namespace vantrel::fp
