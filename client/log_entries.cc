#include "client/log_entries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/record_codec.h"

namespace tally::client_detail {

namespace {

constexpr std::uint32_t bit(std::uint16_t kind) { return 1u << kind; }

constexpr std::uint32_t action_kinds = bit(log_kind_action) | bit(log_kind_lic_to);
constexpr std::uint32_t start_stop_kinds = bit(log_kind_svr_stop) | bit(log_kind_svr_start);
constexpr std::uint32_t change_kinds = bit(log_kind_vendor_added) | bit(log_kind_vendor_deleted) |
                                       bit(log_kind_vendor_renamed) | bit(log_kind_reserved_11) |
                                       bit(log_kind_reserved_12) | bit(log_kind_product_renamed) |
                                       bit(log_kind_product_changed);

status_t name_filter(const char* const* names, std::size_t count, log_name_filter& filter)
{
    filter.on = count > 0;
    if (count > ls_log_names_max) return tlib_bad_parameter;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = names ? names[i] : nullptr;
        if (!name || strnlen(name, TALLY_NAME_MAX + 1) > TALLY_NAME_MAX) return tlib_bad_parameter;
        filter.names.emplace_back(name);
    }
    return status_ok;
}

void take_license(const license_fields& lic, tally_log_entry& e)
{
    e.time = lic.time_stamp;
    set_text(e.vendor, lic.vendor_name.c_str());
    e.product = lic.prod_id;
    set_text(e.product_name, lic.prod_name.c_str());
    set_text(e.user_name, lic.user_name.c_str());
    set_text(e.host_name, lic.client_info1.c_str());
    set_text(e.display, lic.client_info2.c_str());
    set_text(e.version, lic.version.c_str());
    e.tokens = lic.num_lics;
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
    s = log_selection{};
    s.all = q.kinds == 0;
    s.errors = (q.kinds & bit(log_kind_error)) != 0;
    s.actions = (q.kinds & action_kinds) != 0;
    s.start_stop = (q.kinds & start_stop_kinds) != 0;
    s.messages = (q.kinds & bit(log_kind_message)) != 0;
    s.fatal = (q.kinds & bit(log_kind_fatal)) != 0;
    s.changes = (q.kinds & change_kinds) != 0;
    s.from = q.from;
    s.to = q.until;
    if (q.from && q.until && q.from > q.until) return tlib_bad_parameter;
    for (const status_t st : {name_filter(q.vendors, q.vendor_count, s.vendors),
                              name_filter(q.products, q.product_count, s.products),
                              name_filter(q.users, q.user_count, s.users)})
        if (st != status_ok) return st;
    return status_ok;
}

bool log_kind_wanted(const tally_log_query& q, std::uint16_t kind)
{
    return q.kinds == 0 || (kind < 32 && (q.kinds & bit(kind)) != 0);
}

void take_log_entry(std::uint16_t kind, const log_body& body, tally_log_entry& e)
{
    e = tally_log_entry{};
    e.kind = kind;
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, error_body>) {
                take_license(b.lic, e);
                e.status = b.status;
                e.job = from_uuid(b.client);
            } else if constexpr (std::is_same_v<B, action_body>) {
                take_license(b.lic, e);
                e.id = std::bit_cast<std::uint64_t>(b.trans_id);
                set_text(e.text, b.client_text.c_str());
                e.action = b.action;
                e.job = from_uuid(b.client);
            } else if constexpr (std::is_same_v<B, lic_to_body>) {
                take_license(b.lic, e);
                e.id = std::bit_cast<std::uint64_t>(b.trans_id);
                e.job = from_uuid(b.client);
            } else if constexpr (std::is_same_v<B, stamp_body>) {
                e.time = b.time_stamp;
            } else if constexpr (std::is_same_v<B, message_body>) {
                e.time = b.time_stamp;
                set_text(e.vendor, b.vendor_name.c_str());
                set_text(e.text, b.text.c_str());
            } else if constexpr (std::is_same_v<B, fatal_body>) {
                e.time = b.time_stamp;
                set_text(e.text, b.text.c_str());
            } else if constexpr (std::is_same_v<B, vendor_body>) {
                e.time = b.time_stamp;
                set_text(e.vendor, b.vendor_name.c_str());
            } else if constexpr (std::is_same_v<B, vendor_renamed_body>) {
                e.time = b.time_stamp;
                set_text(e.vendor, b.vendor_name.c_str());
                set_text(e.old_name, b.passed_name.c_str());
            } else if constexpr (std::is_same_v<B, product_renamed_body>) {
                e.time = b.time_stamp;
                set_text(e.vendor, b.vendor_name.c_str());
                e.product = b.prod_id;
                set_text(e.product_name, b.new_name.c_str());
                set_text(e.old_name, b.old_name.c_str());
            } else if constexpr (std::is_same_v<B, product_body>) {
                e.time = b.time_stamp;
                set_text(e.vendor, b.vendor_name.c_str());
                e.product = b.prod_id;
                set_text(e.product_name, b.prod_name.c_str());
                set_text(e.version, b.version.c_str());
                e.tokens = b.num_lics;
                e.operation = b.operation;
                e.license_type = b.lic_type;
                e.start_date = b.start_date;
                e.expiry_date = b.exp_date;
                e.time_stamp = b.prod_time_stamp;
            }
        },
        body);
}

status_t read_log_file(int fd, const tally_log_query& query,
                       const std::function<void(const tally_log_entry&)>& each)
{
    log_selection selection;
    if (const status_t st = log_selection_of(query, selection); st != status_ok) return st;
    if (!log_file_marked(fd)) return ls_log_invalid;
    log_reader reader(fd, log_mark_size, log_reader::default_block, false);
    log_record record;
    status_t status = status_ok;
    tally_log_entry entry;
    while (reader.next(record, status)) {
        if (!log_kind_wanted(query, record.kind) || !log_selected(selection, record)) continue;
        take_log_entry(record.kind, record.fields, entry);
        each(entry);
    }
    return status;
}

}  // namespace tally::client_detail
