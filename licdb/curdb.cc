// Opening the current-usage file beside the database.
#include "licdb/curdb.h"

#include <fcntl.h>
#include <unistd.h>

#include "licdb/state.h"
#include "server/settings.h"

namespace tally {

void init_db2(bool create)
{
    licdb_state& s = lstate();
    if (create) reset_db_header();
    if (s.db2 >= 0) close(s.db2);
    // Interim: the file is only opened, or emptied with a new database.  Checking its first
    // segment header, and writing a fresh first segment, belong with the slot operations.
    const std::string& path = settings().curdb_name;
    s.db2 = create ? create_file(path) : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (s.db2 < 0) db_fatal("Could not open or create current info database: %s", path.c_str());
}

}  // namespace tally
