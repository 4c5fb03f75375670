// Update transactions: structural changes through a new file and a fixed order of renames,
// and in-place writes through the write-ahead record (write_log.cc).
//
// Order of a commit, and what a crash after each step leaves for the next start-up:
//   header written      live file intact, complete ".tmp"  -> the live file (before)
//   ".new" removed, ".tmp" renamed to ".new", ".bak" removed
//                       live file intact                   -> the live file (before)
//   live renamed ".bak" no live file, complete ".new"      -> ".new" is renamed (after)
//   ".new" renamed live                                    -> the live file (after)
// The caller is answered after the last step, so an acknowledged change is always "after".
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
    // The held-back writes of an in-place write belong to the file being replaced.
    if (s.staging) db_fatal("Structural change inside an in-place write");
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

void begin_in_place_write()
{
    licdb_state& s = lstate();
    // Only the outermost in-place write stages; one inside a structural change writes the new
    // file under ".tmp" directly, as the live file is still whole.
    if (s.writes_open++ > 0 || s.update_in_progress) return;
    s.staging = true;
}

void end_in_place_write(bool commit)
{
    licdb_state& s = lstate();
    if (s.writes_open == 0 || --s.writes_open > 0 || !s.staging) return;
    s.staging = false;
    if (commit)
        commit_staged();
    else
        discard_staged();
}

in_place_write::~in_place_write()
{
    // A fault unwinding the write leaves the file as it was: nothing was written in place.
    if (!done_) end_in_place_write(false);
}

void in_place_write::finish()
{
    // A nested write leaves the header to the outermost one.
    if (lstate().writes_open == 1) db_update_header(false);
    done_ = true;
    end_in_place_write(true);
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
