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
#include <utility>

#include "base/settings.h"
#include "licdb/crash_point.h"
#include "licdb/products.h"
#include "licdb/state.h"

namespace tally {

namespace {
const char* live_name() { return settings().licdb_name.c_str(); }
}  // namespace

unique_fd change_db()
{
    licdb_state& s = lstate();
    // The new file is copied from this one, which must hold every count first.
    write_product_counts();
    db_fsync();
    unlink(s.licdb_tmp.c_str());
    unlink(s.licdb_new.c_str());
    unique_fd fresh = create_file(s.licdb_tmp);
    if (!fresh.valid())
        db_fatal("Could not open temporary license database for update: %s", s.licdb_tmp.c_str());
    unique_fd old(s.db);
    s.saved_tracker = std::move(s.tracker);
    s.db = fresh.release();
    track_empty_db();
    s.update_in_progress = true;
    crash_point(crash_site::update_started);
    return old;
}

void change_db_commit(unique_fd old, const db_header& header)
{
    licdb_state& s = lstate();
    // The in-memory header changes only once the new one is on disk, so that a fault here
    // leaves the transaction revertible.
    db_header h = header;
    store_header(h, true);
    s.header = h;
    crash_point(crash_site::commit_header_written);
    old = unique_fd();
    s.saved_tracker = body_tracker{};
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

void revert_db(unique_fd old)
{
    licdb_state& s = lstate();
    close(s.db);
    s.db = old.release();
    s.tracker = std::move(s.saved_tracker);
    unlink(s.licdb_tmp.c_str());
    s.update_in_progress = false;
}

db_update::~db_update()
{
    if (!done_) revert_db(std::move(old_));
}

void db_update::commit(const db_header& header)
{
    change_db_commit(std::move(old_), header);
    done_ = true;
}

void lic_to_tmp_db()
{
    licdb_state& s = lstate();
    // Only the outermost in-place write moves the live file; one inside a structural change
    // moves nothing: the new file is being built under ".tmp" and the live file is still whole.
    if (s.writes_open++ > 0 || s.update_in_progress) return;
    db_fsync();
    s.renamed_for_write = rename(live_name(), s.licdb_tmp.c_str()) == 0;
    s.update_in_progress = s.renamed_for_write;
    crash_point(crash_site::write_live_to_tmp);
}

void tmp_to_lic_db()
{
    licdb_state& s = lstate();
    if (s.writes_open == 0 || --s.writes_open > 0) return;
    db_fsync();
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
    // A nested write leaves the header to the outermost one.
    if (lstate().writes_open == 1) {
        crash_point(crash_site::write_records_written);
        db_update_header(false);
        crash_point(crash_site::write_header_written);
    }
    tmp_to_lic_db();
    done_ = true;
}

void write_all_products_int(db_reader& source, db_writer& destination, const v_hdr_t& vendor)
{
    auto& b = lstate().copy_buf;
    constexpr std::size_t piece = bufsize / prod_info_t::size * prod_info_t::size;
    std::uint64_t left = std::uint64_t(std::max(vendor.num_products, 0)) * prod_info_t::size;
    while (left > 0) {
        const std::size_t n = read_at(source.fd(), source.at(), b.data(),
                                      std::size_t(std::min<std::uint64_t>(left, piece)));
        if (n == 0) break;
        write_at(destination.fd, destination.at, b.data(), n);
        source.skip(n);
        destination.at += n;
        left -= n;
    }
}

}  // namespace tally
