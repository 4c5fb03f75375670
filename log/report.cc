#include "log/report.h"

#include <algorithm>
#include <type_traits>

namespace tally {

namespace {

// What the report reads at a time: about a page of typical records, so that a page costs
// one read and not much more than it returns (the reader makes room for the longest record).
constexpr std::size_t report_block = 16 * 1024;

// Product-rename records stamped up to this second name no vendor that a filter can trust.
constexpr time_stamp_t renames_name_vendor_after = 562548028;

bool in(const log_name_filter& filter, const std::string& name)
{
    return std::find(filter.names.begin(), filter.names.end(), name) != filter.names.end();
}

// A filter that is on and applies: the field must be in it.  A filter that is on and cannot
// apply: never selected.
bool passes(const log_name_filter& filter, const std::string* field)
{
    if (!filter.on) return true;
    return field && in(filter, *field);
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

}  // namespace

bool log_selected(const log_selection& s, const log_record& record)
{
    if (!class_of(s, record.kind)) return false;
    return std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, std::monostate>) {
                return !s.vendors.on && !s.products.on && !s.users.on;
            } else if constexpr (std::is_same_v<B, error_body> || std::is_same_v<B, action_body> ||
                                 std::is_same_v<B, lic_to_body>) {
                return in_window(s, b.lic.time_stamp) && passes(s.vendors, &b.lic.vendor_name) &&
                       passes(s.products, &b.lic.prod_name) && passes(s.users, &b.lic.user_name);
            } else if constexpr (std::is_same_v<B, stamp_body>) {
                return in_window(s, b.time_stamp);
            } else if constexpr (std::is_same_v<B, message_body>) {
                return in_window(s, b.time_stamp) && passes(s.vendors, &b.vendor_name) &&
                       passes(s.products, nullptr) && passes(s.users, nullptr);
            } else if constexpr (std::is_same_v<B, fatal_body>) {
                return in_window(s, b.time_stamp) && passes(s.vendors, nullptr) &&
                       passes(s.products, nullptr) && passes(s.users, nullptr);
            } else if constexpr (std::is_same_v<B, vendor_body> ||
                                 std::is_same_v<B, vendor_renamed_body>) {
                return in_window(s, b.time_stamp) && passes(s.vendors, &b.vendor_name) &&
                       passes(s.products, nullptr) && passes(s.users, nullptr);
            } else if constexpr (std::is_same_v<B, product_renamed_body>) {
                const bool vendor_known = b.time_stamp > renames_name_vendor_after;
                return in_window(s, b.time_stamp) &&
                       (!vendor_known || passes(s.vendors, &b.vendor_name)) &&
                       passes(s.products, &b.new_name) && passes(s.users, nullptr);
            } else {
                static_assert(std::is_same_v<B, product_body>);
                return in_window(s, b.time_stamp) && passes(s.vendors, &b.vendor_name) &&
                       passes(s.products, &b.prod_name) && passes(s.users, nullptr);
            }
        },
        record.fields);
}

void log_report(int fd, const log_selection& selection, std::uint32_t& cursor,
                std::vector<log_record>& page, status_t& status)
{
    status = status_ok;
    page.clear();
    if (fd < 0) {
        status = ls_bad_io;
        return;
    }
    log_reader reader(fd, cursor == 0 ? std::int64_t(log_mark_size) : std::int64_t(cursor),
                      report_block, false);
    page.reserve(log_report_page);
    log_record record;
    while (page.size() < log_report_page) {
        if (!reader.next(record, status)) {
            if (status == status_ok) {
                cursor = 0;
                return;
            }
            break;
        }
        if (log_selected(selection, record)) page.push_back(std::move(record));
    }
    cursor = std::uint32_t(reader.offset());
}

}  // namespace tally
