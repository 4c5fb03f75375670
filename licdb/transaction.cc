// Update transactions: structural changes through a new file and a fixed order of renames,
// and in-place writes with the live file moved aside while they run.
//
// Order of a commit, and what a crash after each step leaves for the next start-up:
//   header written      live file intact, complete ".tmp"  -> the live file (before)
//   ".new" removed, ".tmp" renamed to ".new", ".bak" removed
//                       live file intact                   -> the live file (before)
//   live renamed ".bak" no live file, complete ".new"      -> ".new" is renamed (after)
//   ".new" renamed live                                    -> the live file (after)
// An in-place write interrupted while the live file stands under ".tmp" leaves no live file
// and no ".new": start-up restores the live file from ".bak".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/settings.h"
#include "licdb/crash_point.h"
#include "licdb/state.h"

namespace tally {

namespace {
const char* live_name() { return settings().licdb_name.c_str(); }
}  // namespace

int change_db()
{
    licdb_state& s = lstate();
    db_fsync();
    unlink(s.licdb_tmp.c_str());
    unlink(s.licdb_new.c_str());
    int fd = create_file(s.licdb_tmp);
    if (fd < 0)
        db_fatal("Could not open temporary license database for update: %s", s.licdb_tmp.c_str());
    const int old = s.db;
    s.saved_tracker = s.tracker;
    s.db = fd;
    track_empty_db();
    s.update_in_progress = true;
    crash_point(crash_site::update_started);
    return old;
}

void change_db_commit(int old, const db_header& header)
{
    licdb_state& s = lstate();
    // The in-memory header changes only once the new one is on disk, so that a fault here
    // leaves the transaction revertible.
    db_header h = header;
    store_header(h, true);
    s.header = h;
    crash_point(crash_site::commit_header_written);
    close(old);
    unlink(s.licdb_new.c_str());
    crash_point(crash_site::commit_new_removed);
    rename(s.licdb_tmp.c_str(), s.licdb_new.c_str());
    crash_point(crash_site::commit_tmp_to_new);
    unlink(s.licdb_bak.c_str());
    crash_point(crash_site::commit_bak_removed);
    rename(live_name(), s.licdb_bak.c_str());
    crash_point(crash_site::commit_live_to_bak);
    rename(s.licdb_new.c_str(), live_name());
    crash_point(crash_site::commit_new_to_live);
    s.update_in_progress = false;
}

void revert_db(int old)
{
    licdb_state& s = lstate();
    close(s.db);
    s.db = old;
    s.tracker = s.saved_tracker;
    unlink(s.licdb_tmp.c_str());
    s.update_in_progress = false;
}

db_update::~db_update()
{
    if (!done_) revert_db(old_);
}

void db_update::commit(const db_header& header)
{
    change_db_commit(old_, header);
    done_ = true;
}

void lic_to_tmp_db()
{
    licdb_state& s = lstate();
    s.write_pending = true;
    // Inside a structural change the live name is not touched: the new file is being built
    // under ".tmp" and the live file is still whole.
    if (s.update_in_progress) return;
    db_fsync();
    s.renamed_for_write = rename(live_name(), s.licdb_tmp.c_str()) == 0;
    s.update_in_progress = s.renamed_for_write;
    crash_point(crash_site::write_live_to_tmp);
}

void tmp_to_lic_db()
{
    licdb_state& s = lstate();
    if (s.write_pending) db_fsync();
    s.write_pending = false;
    if (!s.renamed_for_write) return;
    rename(s.licdb_tmp.c_str(), live_name());
    crash_point(crash_site::write_tmp_to_live);
    s.renamed_for_write = false;
    s.update_in_progress = false;
}

in_place_write::~in_place_write()
{
    if (!done_) tmp_to_lic_db();
}

void in_place_write::finish()
{
    crash_point(crash_site::write_records_written);
    db_update_header(false);
    crash_point(crash_site::write_header_written);
    tmp_to_lic_db();
    done_ = true;
}

void write_all_products_int(int source, int destination, const v_hdr_t& vendor)
{
    auto& b = lstate().copy_buf;
    constexpr std::size_t piece = bufsize / prod_info_t::size * prod_info_t::size;
    std::uint64_t left = std::uint64_t(std::max(vendor.num_products, 0)) * prod_info_t::size;
    while (left > 0) {
        std::size_t n = read_buf(source, b.data(), std::min<std::uint64_t>(left, piece));
        if (n == 0) break;
        write_buf(destination, b.data(), n);
        left -= n;
    }
}

}  // namespace tally
