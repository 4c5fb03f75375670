// Conversion of older database formats (release 1.1, and format versions 7 and 8) to the
// current one.  The old file is kept under another name; every vendor and record is added
// again through the ordinary add operations.
#pragma once

namespace tally {

// type 1 (release 1.1), 7 or 8.  Called by check_db with the database open; returns with
// the new file open and the in-memory header describing it.
void convert_lic_database(int type);

// Whether the vendor counts and record counts of an old file fit within its size, so that
// the conversion never reads past its end.
bool old_database_fits(int fd, int type);

}  // namespace tally
