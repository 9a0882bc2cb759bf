#include <string>
#include <vector>

#include "sdk/resolver/resolver.h"

namespace resolver_interface {

// The service's hosts that sessions reach first, warmed before the first
// connection: the platform API host, then the eight hosts of each of the nine
// service families (API, statistics, log upload, object storage, gateways,
// phone nodes in three regions, and relays).
std::vector<std::string> IResolverInterface::GetBuiltInHostTable() {
  static const char* const kFamilies[] = {"api", "stat", "log", "oss", "gw",
                                          "node-east", "node-south", "node-north", "relay"};
  std::vector<std::string> hosts;
  hosts.reserve(73);
  hosts.emplace_back("api.vantorix.com");
  for (const char* family : kFamilies) {
    for (int i = 1; i <= 8; ++i) {
      hosts.push_back(std::string(family) + "0" + std::to_string(i) + ".vantorix.com");
    }
  }
  return hosts;
}

}  // namespace resolver_interface
