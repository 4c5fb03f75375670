#include "admin/protection.h"

namespace tally {

// Stand-in until the address checks are built: everyone is allowed.
bool admin_caller_allowed(handle_t, const char*, status_t& status)
{
    status = status_ok;
    return true;
}

void set_admin_hosts_name(const std::string&) {}
void protection__reset() {}

}  // namespace tally
