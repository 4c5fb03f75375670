// Conversion of release-1.1 and version-7/8 databases.
#include "licdb/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/settings.h"
#include "licdb/products.h"
#include "licdb/state.h"

namespace tally {

namespace {

// Builds a current record from a release-1.1 one: text fields go through copy_text, and annot_len
// is measured with strnlen bounded by the field's size, so an annotation that fills its field (the
// test's "ten chars!") gives its width of 10. Every converted record gets the lic_concurrent type.
prod_info_t from_release_11(const prod_info_11_t& old)
{
    prod_info_t p;
    copy_text(p.prod_name, old.prod_name);
    copy_text(p.version, old.version);
    copy_text(p.annotation, old.annotation);
    p.annot_len = std::uint16_t(strnlen(p.annotation, sizeof p.annotation));
    p.prod_id = old.prod_id;
    p.time_stamp = old.time_stamp;
    p.start_date = old.start_date;
    p.exp_date = old.exp_date;
    p.lic_type = lic_concurrent;
    p.rec_index = old.rec_index;
    p.num_lics = old.num_lics;
    return p;
}

// The reader is left just past the record, so calls must follow file order. Type 1 reads the old
// layout and converts it. Types 7 and 8 already use the current layout, but in_use, share_mask and
// opaque are zeroed, so no tokens in use or share state carry over.
prod_info_t read_old_product(db_reader& old, int type)
{
    if (type == 1) {
        prod_info_11_t p;
        old.read(p);
        return from_release_11(p);
    }
    prod_info_t p;
    old.read(p);
    p.in_use = 0;
    p.share_mask = 0;
    p.opaque = 0;
    return p;
}

// The new header takes the old file's identity; returns the old vendor count.
std::int64_t convert_header(db_reader& old, int type, db_header& header)
{
    // Only db_id and the opaque bytes move to the new header. The reader then sits at the first
    // vendor block.
    if (type == 1) {
        db_header_11 h;
        old.read(h);
        header.db_id = h.db_id;
        std::memcpy(header.opaque, h.opaque, sizeof header.opaque);
        return h.num_vendors;
    }
    db_header h;
    old.read(h);
    header.db_id = h.db_id;
    std::memcpy(header.opaque, h.opaque, sizeof header.opaque);
    return h.num_vendors;
}

// Reads one vendor block, its header followed by num_products records, and adds each through
// add_vendor and add_product. Any refusal is fatal, so a conversion never ends with a vendor
// partly copied.
void convert_vendor(db_reader& old, int type, int position)
{
    const bool verbose = settings().verbose;
    v_hdr_t v;
    old.read(v);
    if (verbose)
        std::printf("    converting vendor %d: %s (num of prods = %d)\n", position, v.vendor_name,
                    v.num_products);
    // Release-1.1 headers carry no meaningful num_t4_pids; the test writes 9 and expects 0.
    if (type == 1) v.num_t4_pids = 0;
    status_t st;
    add_vendor(v, st);
    if (st != status_ok)
        db_fatal("Could not add vendor %s during license database conversion", v.vendor_name);
    for (int j = 0; j < v.num_products; ++j) {
        prod_info_t p = read_old_product(old, type);
        if (verbose) std::printf("        converting product %d: %s\n", j, p.prod_name);
        add_product(v.vendor_id, p, st);
        if (st != status_ok)
            db_fatal("Could not add product %s to vendor %s during license database conversion",
                     p.prod_name, v.vendor_name);
    }
}

}  // namespace

// Reads the header at offset 0 in the layout of the given type, then checks its vendor count
// against the file size using that format's header and record sizes. A short header read gives
// false.
bool old_database_fits(int fd, int type)
{
    if (type == 1) {
        db_header_11 h;
        return read_record_at(fd, 0, h) &&
               blocks_fit(fd, db_header_11::size, h.num_vendors, prod_info_11_t::size);
    }
    db_header h;
    return read_record_at(fd, 0, h) &&
           blocks_fit(fd, db_header::size, h.num_vendors, prod_info_t::size);
}

// Order matters: the live file is closed, renamed to the old name (the 1.1 name from settings, or
// the live name with ".7" or ".8"), reopened as the source, and a fresh live file is created in
// its place. Every vendor and record is then copied in.
void convert_lic_database(int type)
{
    if (type != 1 && type != 7 && type != 8)
        db_fatal("License Database Conversion type %d not found", type);
    licdb_state& s = lstate();
    const std::string& live = settings().licdb_name;
    const std::string old_name =
        type == 1 ? settings().licdb_name_11 : live + "." + std::to_string(type);

    // The descriptor is set to -1 so the state does not keep a closed handle while the live file
    // is moved.
    close(s.db);
    s.db = -1;
    std::printf("Converting file %s to %s\n", live.c_str(), old_name.c_str());
    rename(live.c_str(), old_name.c_str());
    int open_errno;
    unique_fd old = open_db_file(old_name, O_RDWR, open_errno);
    if (!old.valid())
        db_fatal(type == 1 ? "Could not open 1.1 license database during conversion: %s"
                           : "Could not open license database during conversion: %s",
                 old_name.c_str());
    s.db = create_file(live).release();
    if (s.db < 0) db_fatal("Could not create license database during conversion: %s", live.c_str());
    track_empty_db();

    // The reader starts at offset 0, so convert_header must run before any vendor.
    db_reader in(old.get(), 0);
    db_header header;
    const std::int64_t vendors = convert_header(in, type, header);
    // The identity is stored in memory and written at offset 0 before any add.
    // db_update_header(true) rewrites the header after the last one.
    s.header = header;
    write_record_at(s.db, 0, header);
    for (std::int64_t k = 0; k < vendors; ++k) convert_vendor(in, type, int(k));
    // Only release-1.1 files get the test product, and its status is ignored.
    if (type == 1) {
        status_t ignored;  // refused when the test vendor was not among the converted ones
        add_product(test_vendor_id(), test_product_record(), ignored);
    }
    db_update_header(true);
}

}  // namespace tally
