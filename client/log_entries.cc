/*
 * Turns stored log records into tally_log_entry values, and a query into the server's
 * log_selection, so wire reports and direct file reads agree. A query's kind bits switch on whole
 * selection classes, which are wider than kinds, so a record that passes the selection is checked
 * again against the exact kinds with log_kind_wanted. walk_log_file builds and checks the
 * selection first, then requires the file's mark before it reads any record. read_log_file refills
 * one entry with take_log_entry for each record.
 */
#include "client/log_entries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/record_codec.h"

namespace tally::client_detail {

namespace {

// The shift is defined only for kinds below 32; log_kind_wanted checks this before it calls bit on
// a kind read from a record.
constexpr std::uint32_t bit(std::uint16_t kind) { return 1u << kind; }

// Each mask is one server class: a query with any one of its kinds turns the whole class on.
constexpr std::uint32_t action_kinds = bit(log_kind_action) | bit(log_kind_lic_to);
constexpr std::uint32_t start_stop_kinds = bit(log_kind_svr_stop) | bit(log_kind_svr_start);
constexpr std::uint32_t change_kinds = bit(log_kind_vendor_added) | bit(log_kind_vendor_deleted) |
                                       bit(log_kind_vendor_renamed) | bit(log_kind_reserved_11) |
                                       bit(log_kind_reserved_12) | bit(log_kind_product_renamed) |
                                       bit(log_kind_product_changed);

status_t name_filter(const char* const* names, std::size_t count, log_name_filter& filter)
{
    // An empty list means the field is not filtered.
    filter.on = count > 0;
    if (count > ls_log_names_max) return tlib_bad_parameter;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = names ? names[i] : nullptr;
        // A null list with a nonzero count fails on its first name. strnlen reads at most
        // TALLY_NAME_MAX + 1 bytes, so a longer name is caught without scanning it all.
        if (!name || strnlen(name, TALLY_NAME_MAX + 1) > TALLY_NAME_MAX) return tlib_bad_parameter;
        // Names are appended, so the filter must start empty; log_selection_of resets it before
        // each call.
        filter.names.emplace_back(name);
    }
    return status_ok;
}

// Copies a text into a fixed field as set_text does a terminated one: up to its first NUL, cut
// to fit, NUL-padded.
template <std::size_t N>
void set_text(char (&field)[N], std::string_view text)
{
    // Stops at the view's first NUL or at N - 1 bytes, whichever comes first, so a terminator
    // always fits: with N = 8 and "abcdefghij", "abcdefg" is copied and the last byte is zeroed.
    const std::size_t n = strnlen(text.data(), std::min(text.size(), N - 1));
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// The fields that error, action and lic_to bodies share, all at lic_off offsets.
void take_license(const log_view& b, tally_log_entry& e)
{
    e.time = b.u32(lic_off::time_stamp);
    set_text(e.vendor, b.str(lic_off::vendor_name, log_name_width));
    e.product = b.u32(lic_off::prod_id);
    set_text(e.product_name, b.str(lic_off::prod_name, log_name_width));
    set_text(e.user_name, b.str(lic_off::user_name, log_name_width));
    set_text(e.host_name, b.str(lic_off::client_info1, log_name_width));
    set_text(e.display, b.str(lic_off::client_info2, log_name_width));
    set_text(e.version, b.str(lic_off::version, log_version_width));
    e.tokens = b.i32(lic_off::num_lics);
}

// A stored UUID as the library's callers hold it: the same 16 bytes.
tally_uuid uuid_at(const log_view& b, std::size_t off)
{
    tally_uuid out;
    // Raw byte copy with no reordering, so the entry holds the bytes exactly as stored.
    std::memcpy(out.bytes, b.at(off), sizeof out.bytes);
    return out;
}

}  // namespace

tally_uuid from_uuid(const uuid_t& id)
{
    tally_uuid out;
    const auto bytes = uuid::bytes(id);
    std::memcpy(out.bytes, bytes.data(), sizeof out.bytes);
    return out;
}

status_t log_selection_of(const tally_log_query& q, log_selection& s)
{
    // Resets everything, name lists included, so a reused selection carries nothing over and
    // name_filter can append.
    s = log_selection{};
    // A query with no kinds selects every class.
    s.all = q.kinds == 0;
    s.errors = (q.kinds & bit(log_kind_error)) != 0;
    s.actions = (q.kinds & action_kinds) != 0;
    s.start_stop = (q.kinds & start_stop_kinds) != 0;
    s.messages = (q.kinds & bit(log_kind_message)) != 0;
    s.fatal = (q.kinds & bit(log_kind_fatal)) != 0;
    s.changes = (q.kinds & change_kinds) != 0;
    s.from = q.from;
    s.to = q.until;
    // A zero from or until is an open end, so only a window with both ends set is refused, for
    // example from 200 with until 100.
    if (q.from && q.until && q.from > q.until) return tlib_bad_parameter;
    // All three filters are built before any status is checked; the first failure, in vendor,
    // product, user order, is returned.
    for (const status_t st : {name_filter(q.vendors, q.vendor_count, s.vendors),
                              name_filter(q.products, q.product_count, s.products),
                              name_filter(q.users, q.user_count, s.users)})
        if (st != status_ok) return st;
    return status_ok;
}

bool log_kind_wanted(const tally_log_query& q, std::uint16_t kind)
{
    // A kind of 32 or more is wanted only by a query that names no kinds.
    return q.kinds == 0 || (kind < 32 && (q.kinds & bit(kind)) != 0);
}

void take_log_entry(std::uint16_t kind, const log_view& b, tally_log_entry& e)
{
    // Clearing first leaves the fields a kind does not carry zero or empty, and keeps a reused
    // entry from holding the previous record's values.
    e = tally_log_entry{};
    e.kind = kind;
    // with_log_layout picks the body type for the kind at compile time; an unknown kind arrives as
    // monostate and leaves only the kind set.
    with_log_layout(kind, [&](auto layout) {
        using B = typename decltype(layout)::type;
        if constexpr (std::is_same_v<B, std::monostate>) {
            return;
        } else if constexpr (std::is_same_v<B, error_body>) {
            take_license(b, e);
            e.status = b.u32(lic_off::error_status);
            e.job = uuid_at(b, lic_off::error_client);
        } else if constexpr (std::is_same_v<B, action_body>) {
            take_license(b, e);
            // The transaction id is stored as an 8-byte double; bit_cast keeps its bits rather
            // than converting the value to an integer.
            e.id = std::bit_cast<std::uint64_t>(b.f64(lic_off::action_trans_id));
            set_text(e.text, b.str(lic_off::action_text, log_name_width));
            e.action = b.u32(lic_off::action_code);
            e.job = uuid_at(b, lic_off::action_client);
        } else if constexpr (std::is_same_v<B, lic_to_body>) {
            take_license(b, e);
            e.id = std::bit_cast<std::uint64_t>(b.f64(lic_off::lic_to_trans_id));
            e.job = uuid_at(b, lic_off::lic_to_client);
        } else {
            // Bodies without the license layout hold their time as the first u32.
            e.time = b.u32(0);
            if constexpr (std::is_same_v<B, message_body>) {
                set_text(e.vendor, b.message_vendor());
                set_text(e.text, b.message_text());
            } else if constexpr (std::is_same_v<B, fatal_body>) {
                set_text(e.text, b.fatal_text());
            } else if constexpr (std::is_same_v<B, vendor_body>) {
                set_text(e.vendor, b.str(db_off::vendor_name, log_name_width));
            } else if constexpr (std::is_same_v<B, vendor_renamed_body>) {
                set_text(e.vendor, b.str(db_off::vendor_name, log_name_width));
                set_text(e.old_name, b.str(db_off::passed_vendor_name, log_name_width));
            } else if constexpr (std::is_same_v<B, product_renamed_body>) {
                set_text(e.vendor, b.str(db_off::vendor_name, log_name_width));
                e.product = b.u32(db_off::renamed_prod_id);
                set_text(e.product_name, b.str(db_off::new_prod_name, log_name_width));
                set_text(e.old_name, b.str(db_off::old_prod_name, log_name_width));
            } else if constexpr (std::is_same_v<B, product_body>) {
                set_text(e.vendor, b.str(db_off::vendor_name, log_name_width));
                e.product = b.u32(db_off::prod_id);
                set_text(e.product_name, b.str(db_off::prod_name, log_name_width));
                set_text(e.version, b.str(db_off::version, log_version_width));
                e.tokens = b.i32(db_off::num_lics);
                e.operation = b.u32(db_off::operation);
                e.license_type = b.u32(db_off::lic_type);
                e.start_date = b.u32(db_off::start_date);
                e.expiry_date = b.u32(db_off::exp_date);
                e.time_stamp = b.u32(db_off::prod_time_stamp);
            }
        }
    });
}

status_t walk_log_file(int fd, const tally_log_query& query,
                       const std::function<void(std::uint16_t kind, const log_view& body)>& each)
{
    log_selection selection;
    if (const status_t st = log_selection_of(query, selection); st != status_ok) return st;
    if (!log_file_marked(fd)) return ls_log_invalid;
    // Reading starts past the mark, at offset log_mark_size.
    log_reader reader(fd, log_mark_size, log_reader::default_block, false);
    std::uint16_t kind = 0;
    log_view body(nullptr, 0);
    status_t status = status_ok;
    // next_stored returns false both at the end and on failure; status tells the two apart and is
    // what the walk returns.
    while (reader.next_stored(kind, body, status))
        if (log_kind_wanted(query, kind) && log_selected(selection, kind, body)) each(kind, body);
    return status;
}

status_t read_log_file(int fd, const tally_log_query& query,
                       const std::function<void(const tally_log_entry&)>& each)
{
    // One entry serves every record, so `each` must copy whatever it keeps.
    tally_log_entry entry;
    return walk_log_file(fd, query, [&](std::uint16_t kind, const log_view& body) {
        take_log_entry(kind, body, entry);
        each(entry);
    });
}

}  // namespace tally::client_detail
