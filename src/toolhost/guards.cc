// The guards every tool call passes before it runs. Their rules (other sessions' trees, backups
// in the shared temporary directory) arrive with the file tools; until then no call is refused.
#include "toolhost/internal.h"

namespace kiv::toolhost {

std::string foreignTreeRefusal(const Context&, const std::string&, std::string_view,
                               std::string_view, const std::set<std::string>&) {
  return {};
}

std::string tempBackupRefusal(const Context&, const std::string&, std::string_view,
                              std::string_view) {
  return {};
}

}  // namespace kiv::toolhost
