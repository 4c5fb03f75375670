#include "log/report.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

namespace tally {

namespace {

// What the report reads at a time: about a page of typical records, so that a page costs
// one read and not much more than it returns (the reader makes room for the longest record).
constexpr std::size_t report_block = 16 * 1024;

// Product-rename records stamped up to this second name no vendor that a filter can trust.
constexpr time_stamp_t renames_name_vendor_after = 562548028;

// A name a filter looks at: absent (a filter that is on refuses the record), present, or
// passed over (the filter does not apply to the record).
struct name_key {
    enum { absent, present, passed } state = absent;
    std::string_view name;
};

name_key present(std::string_view name) { return {name_key::present, name}; }

// What the selection looks at in a record, however it was read.
struct selection_keys {
    bool window = true;  // whether the time stamp is held against the window
    time_stamp_t stamp = 0;
    name_key vendor, product, user;
};

// A filter that is on and applies: the field must be in it.  A filter that is on and cannot
// apply: never selected.
bool passes(const log_name_filter& filter, const name_key& key)
{
    if (!filter.on || key.state == name_key::passed) return true;
    return key.state == name_key::present &&
           std::find(filter.names.begin(), filter.names.end(), key.name) != filter.names.end();
}

bool in_window(const log_selection& s, time_stamp_t stamp)
{
    if (s.from > 0 && stamp < s.from) return false;
    if (s.to > 0 && stamp > s.to) return false;
    return true;
}

bool class_of(const log_selection& s, std::uint16_t kind)
{
    if (s.all) return true;
    switch (kind) {
        case log_kind_error:
            return s.errors;
        case log_kind_action:
        case log_kind_lic_to:
            return s.actions;
        case log_kind_svr_stop:
        case log_kind_svr_start:
            return s.start_stop;
        case log_kind_message:
            return s.messages;
        case log_kind_fatal:
            return s.fatal;
        default:
            return kind >= log_kind_vendor_added && kind <= log_kind_product_changed && s.changes;
    }
}

bool selected_by(const log_selection& s, std::uint16_t kind, const selection_keys& k)
{
    if (!class_of(s, kind)) return false;
    if (k.window && !in_window(s, k.stamp)) return false;
    return passes(s.vendors, k.vendor) && passes(s.products, k.product) && passes(s.users, k.user);
}

// The vendor of a product rename, which records stamped before some time do not name reliably.
name_key renamed_vendor(time_stamp_t stamp, std::string_view vendor)
{
    if (stamp > renames_name_vendor_after) return present(vendor);
    return {name_key::passed, {}};
}

selection_keys keys_of(const log_body& body)
{
    return std::visit(
        [](const auto& b) -> selection_keys {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, std::monostate>) {
                return {false, 0, {}, {}, {}};
            } else if constexpr (std::is_same_v<B, error_body> || std::is_same_v<B, action_body> ||
                                 std::is_same_v<B, lic_to_body>) {
                return {true, b.lic.time_stamp, present(b.lic.vendor_name),
                        present(b.lic.prod_name), present(b.lic.user_name)};
            } else if constexpr (std::is_same_v<B, stamp_body>) {
                const name_key passed{name_key::passed, {}};
                return {true, b.time_stamp, passed, passed, passed};
            } else if constexpr (std::is_same_v<B, fatal_body>) {
                return {true, b.time_stamp, {}, {}, {}};
            } else if constexpr (std::is_same_v<B, product_renamed_body>) {
                return {true,
                        b.time_stamp,
                        renamed_vendor(b.time_stamp, b.vendor_name),
                        present(b.new_name),
                        {}};
            } else if constexpr (std::is_same_v<B, product_body>) {
                return {true, b.time_stamp, present(b.vendor_name), present(b.prod_name), {}};
            } else {  // messages, vendor changes
                return {true, b.time_stamp, present(b.vendor_name), {}, {}};
            }
        },
        body);
}

// The same keys read where they lie in a stored body that fits its kind.
selection_keys keys_of(std::uint16_t kind, const log_view& b)
{
    return with_log_layout(kind, [&](auto layout) -> selection_keys {
        using B = typename decltype(layout)::type;
        if constexpr (std::is_same_v<B, std::monostate>) {
            return {false, 0, {}, {}, {}};
        } else if constexpr (std::is_same_v<B, error_body> || std::is_same_v<B, action_body> ||
                             std::is_same_v<B, lic_to_body>) {
            return {true, b.u32(lic_off::time_stamp),
                    present(b.str(lic_off::vendor_name, log_name_width)),
                    present(b.str(lic_off::prod_name, log_name_width)),
                    present(b.str(lic_off::user_name, log_name_width))};
        } else if constexpr (std::is_same_v<B, stamp_body>) {
            const name_key passed{name_key::passed, {}};
            return {true, b.u32(0), passed, passed, passed};
        } else if constexpr (std::is_same_v<B, message_body>) {
            return {true, b.u32(0), present(b.message_vendor()), {}, {}};
        } else if constexpr (std::is_same_v<B, fatal_body>) {
            return {true, b.u32(0), {}, {}, {}};
        } else if constexpr (std::is_same_v<B, product_renamed_body>) {
            return {true,
                    b.u32(0),
                    renamed_vendor(b.u32(0), b.str(db_off::vendor_name, log_name_width)),
                    present(b.str(db_off::new_prod_name, log_name_width)),
                    {}};
        } else if constexpr (std::is_same_v<B, product_body>) {
            return {true,
                    b.u32(0),
                    present(b.str(db_off::vendor_name, log_name_width)),
                    present(b.str(db_off::prod_name, log_name_width)),
                    {}};
        } else {  // vendor changes
            return {true, b.u32(0), present(b.str(db_off::vendor_name, log_name_width)), {}, {}};
        }
    });
}

}  // namespace

bool log_selected(const log_selection& s, const log_record& record)
{
    return selected_by(s, record.kind, keys_of(record.fields));
}

bool log_selected(const log_selection& s, std::uint16_t kind, const log_view& body)
{
    // Without a window or a name filter only the class counts: a whole report or summary
    // looks at no field.
    if (!s.from && !s.to && !s.vendors.on && !s.products.on && !s.users.on)
        return class_of(s, kind);
    return selected_by(s, kind, keys_of(kind, body));
}

void log_report(int fd, const log_selection& selection, std::uint32_t& cursor, log_page& page,
                status_t& status)
{
    status = status_ok;
    page.clear();
    if (fd < 0) {
        status = ls_bad_io;
        return;
    }
    log_reader reader(fd, cursor == 0 ? std::int64_t(log_mark_size) : std::int64_t(cursor),
                      report_block, false);
    page.reserve(log_report_page, report_block);
    std::uint16_t kind = 0;
    log_view body(nullptr, 0);
    while (page.size() < log_report_page) {
        if (!reader.next_stored(kind, body, status)) {
            if (status == status_ok) {
                cursor = 0;
                return;
            }
            break;
        }
        if (log_selected(selection, kind, body))
            page.add(kind, std::span(body.data(), body.size()));
    }
    cursor = std::uint32_t(reader.offset());
}

}  // namespace tally
