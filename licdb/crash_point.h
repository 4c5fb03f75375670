// Crash points: the steps of a database commit, of an in-place write and of saving the
// vendor keys, at which a test can make the process stop dead (as by kill -9), to check that
// the next start-up finds a sound database.  Always compiled in; a point does nothing unless a test
// armed it.
#pragma once

namespace tally {

enum class crash_site {
    update_started,         // change_db made the empty ".tmp" file current
    commit_header_written,  // the new file is complete
    commit_new_removed,
    commit_tmp_to_new,
    commit_bak_removed,
    commit_live_to_bak,  // no live file now: ".new" holds the new database
    commit_new_to_live,
    write_logged,          // in-place write: its write-ahead record is complete
    write_partly_applied,  // the first of its ranges is written in place
    write_applied,         // all of them are
    write_log_emptied,
    keys_saved,      // the new vendor key file is live, its backup still the old one
    keys_backed_up,  // both copies are new; the vendor is not yet added
};

// Exit status of a process stopped at a crash point.
constexpr int crash_exit_code = 86;

// Stops the process with _exit(crash_exit_code) when site is the armed point.
void crash_point(crash_site site);

// Test hooks.
void arm_crash_point(crash_site site);
void disarm_crash_point();

}  // namespace tally
