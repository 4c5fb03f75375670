// The current-usage file: one license entry per granted token, kept beside the database.
// It is opened by the database's start-up and flushed and closed with it.
#pragma once

namespace tally {

// Opens the current-usage file, or recreates it when create is set or it cannot be used;
// when create is set, also sets the in-memory header of a new, empty database.
void init_db2(bool create);

}  // namespace tally
