#include "log/log_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log/field_codec.h"

namespace tally {

namespace {

using bytes = std::vector<std::uint8_t>;

// --- encoding --------------------------------------------------------------------------

void put_license(std::uint8_t* b, const license_fields& f)
{
    put_text(b + lic_off::vendor_name, log_name_width, f.vendor_name);
    put_u32(b + lic_off::prod_id, f.prod_id);
    put_text(b + lic_off::prod_name, log_name_width, f.prod_name);
    put_u32(b + lic_off::time_stamp, f.time_stamp);
    put_text(b + lic_off::user_name, log_name_width, f.user_name);
    put_text(b + lic_off::client_info1, log_name_width, f.client_info1);
    put_text(b + lic_off::client_info2, log_name_width, f.client_info2);
    put_text(b + lic_off::version, log_version_width, f.version);
    put_i32(b + lic_off::num_lics, f.num_lics);
}

void encode(const std::monostate&, bytes&) {}

void encode(const error_body& r, bytes& b)
{
    b.resize(log_error_size);
    put_license(b.data(), r.lic);
    put_u32(&b[lic_off::error_status], r.status);
    put_uuid(&b[lic_off::error_client], r.client);
}

void encode(const action_body& r, bytes& b)
{
    b.resize(log_action_size);
    put_license(b.data(), r.lic);
    put_f64(&b[lic_off::action_trans_id], r.trans_id);
    put_text(&b[lic_off::action_text], log_name_width, r.client_text);
    put_u32(&b[lic_off::action_code], r.action);
    put_uuid(&b[lic_off::action_client], r.client);
}

void encode(const lic_to_body& r, bytes& b)
{
    b.resize(log_lic_to_size);
    put_license(b.data(), r.lic);
    put_f64(&b[lic_off::lic_to_trans_id], r.trans_id);
    put_uuid(&b[lic_off::lic_to_client], r.client);
}

void encode(const stamp_body& r, bytes& b)
{
    b.resize(log_stamp_size);
    put_u32(b.data(), r.time_stamp);
}

// Texts that run to the end of the body, cut so that the body fits log_max_body.
void append_text(bytes& b, const std::string& text)
{
    const std::size_t n = std::min(text.size(), log_max_body - b.size());
    b.insert(b.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
}

void encode(const message_body& r, bytes& b)
{
    b.resize(log_message_head);
    put_u32(b.data(), r.time_stamp);
    const std::size_t n = std::min(r.vendor_name.size(), log_max_body - log_message_head);
    put_u16(&b[4], std::uint16_t(n));
    append_text(b, r.vendor_name.substr(0, n));
    append_text(b, r.text);
}

void encode(const fatal_body& r, bytes& b)
{
    b.resize(log_fatal_head);
    put_u32(b.data(), r.time_stamp);
    append_text(b, r.text);
}

void encode(const vendor_body& r, bytes& b)
{
    b.resize(log_vendor_size);
    put_u32(b.data(), r.time_stamp);
    put_text(&b[db_off::vendor_name], log_name_width, r.vendor_name);
}

void encode(const vendor_renamed_body& r, bytes& b)
{
    b.resize(log_vendor_renamed_size);
    put_u32(b.data(), r.time_stamp);
    put_text(&b[db_off::vendor_name], log_name_width, r.vendor_name);
    put_text(&b[db_off::new_vendor_name], log_name_width, r.new_name);
}

void encode(const product_renamed_body& r, bytes& b)
{
    b.resize(log_product_renamed_size);
    put_u32(b.data(), r.time_stamp);
    put_text(&b[db_off::vendor_name], log_name_width, r.vendor_name);
    put_text(&b[db_off::old_prod_name], log_name_width, r.old_name);
    put_text(&b[db_off::new_prod_name], log_name_width, r.new_name);
    put_u32(&b[db_off::renamed_prod_id], r.prod_id);
}

void encode(const product_body& r, bytes& b)
{
    b.resize(log_product_size);
    put_u32(b.data(), r.time_stamp);
    put_u32(&b[db_off::operation], r.operation);
    put_u32(&b[db_off::lic_type], r.lic_type);
    put_text(&b[db_off::vendor_name], log_name_width, r.vendor_name);
    put_text(&b[db_off::prod_name], log_name_width, r.prod_name);
    put_text(&b[db_off::version], log_version_width, r.version);
    put_u32(&b[db_off::prod_id], r.prod_id);
    put_i32(&b[db_off::num_lics], r.num_lics);
    put_u32(&b[db_off::start_date], r.start_date);
    put_u32(&b[db_off::exp_date], r.exp_date);
    put_u32(&b[db_off::prod_time_stamp], r.prod_time_stamp);
}

// --- decoding --------------------------------------------------------------------------

license_fields get_license(const std::uint8_t* b)
{
    license_fields f;
    f.vendor_name = get_text(b + lic_off::vendor_name, log_name_width);
    f.prod_id = get_u32(b + lic_off::prod_id);
    f.prod_name = get_text(b + lic_off::prod_name, log_name_width);
    f.time_stamp = get_u32(b + lic_off::time_stamp);
    f.user_name = get_text(b + lic_off::user_name, log_name_width);
    f.client_info1 = get_text(b + lic_off::client_info1, log_name_width);
    f.client_info2 = get_text(b + lic_off::client_info2, log_name_width);
    f.version = get_text(b + lic_off::version, log_version_width);
    f.num_lics = get_i32(b + lic_off::num_lics);
    return f;
}

std::string rest_text(const std::uint8_t* from, const std::uint8_t* end)
{
    return std::string(reinterpret_cast<const char*>(from), std::size_t(end - from));
}

// The body length that a kind of fixed layout needs; 0 for the others.
std::size_t fixed_size(std::uint16_t kind)
{
    switch (kind) {
        case log_kind_error:
            return log_error_size;
        case log_kind_action:
            return log_action_size;
        case log_kind_lic_to:
            return log_lic_to_size;
        case log_kind_svr_stop:
        case log_kind_svr_start:
            return log_stamp_size;
        case log_kind_vendor_added:
        case log_kind_vendor_deleted:
            return log_vendor_size;
        case log_kind_vendor_renamed:
            return log_vendor_renamed_size;
        case log_kind_reserved_11:
        case log_kind_reserved_12:
        case log_kind_product_changed:
            return log_product_size;
        case log_kind_product_renamed:
            return log_product_renamed_size;
        default:
            return 0;
    }
}

}  // namespace

namespace {

bytes prefixed(std::uint16_t kind, const bytes& body)
{
    bytes record(log_prefix_size + body.size());
    put_u16(&record[0], kind);
    put_u16(&record[2], std::uint16_t(body.size()));
    std::copy(body.begin(), body.end(), record.begin() + log_prefix_size);
    return record;
}

}  // namespace

std::vector<std::uint8_t> log_record_bytes(std::uint16_t kind, const log_body& body)
{
    bytes b;
    std::visit([&](const auto& r) { encode(r, b); }, body);
    return prefixed(kind, b);
}

std::vector<std::uint8_t> log_record_bytes(const log_record& record)
{
    return prefixed(record.kind, record.body);
}

bool decode_log_body(std::uint16_t kind, const std::uint8_t* b, std::size_t length, log_body& out)
{
    if (length == 0 || length > log_max_body) return false;
    const std::size_t fixed = fixed_size(kind);
    if (fixed != 0 && length != fixed) return false;
    switch (kind) {
        case log_kind_error: {
            out = error_body{get_license(b), get_u32(b + lic_off::error_status),
                             get_uuid(b + lic_off::error_client)};
            return true;
        }
        case log_kind_action: {
            out = action_body{get_license(b), get_f64(b + lic_off::action_trans_id),
                              get_text(b + lic_off::action_text, log_name_width),
                              get_u32(b + lic_off::action_code),
                              get_uuid(b + lic_off::action_client)};
            return true;
        }
        case log_kind_lic_to:
            out = lic_to_body{get_license(b), get_f64(b + lic_off::lic_to_trans_id),
                              get_uuid(b + lic_off::lic_to_client)};
            return true;
        case log_kind_svr_stop:
        case log_kind_svr_start:
            out = stamp_body{get_u32(b)};
            return true;
        case log_kind_message: {
            if (length < log_message_head) return false;
            const std::size_t n = get_u16(b + 4);
            if (n > length - log_message_head) return false;
            const std::uint8_t* name = b + log_message_head;
            out = message_body{get_u32(b), rest_text(name, name + n),
                               rest_text(name + n, b + length)};
            return true;
        }
        case log_kind_fatal:
            if (length < log_fatal_head) return false;
            out = fatal_body{get_u32(b), rest_text(b + log_fatal_head, b + length)};
            return true;
        case log_kind_vendor_added:
        case log_kind_vendor_deleted:
            out = vendor_body{get_u32(b), get_text(b + db_off::vendor_name, log_name_width)};
            return true;
        case log_kind_vendor_renamed:
            out = vendor_renamed_body{get_u32(b), get_text(b + db_off::vendor_name, log_name_width),
                                      get_text(b + db_off::new_vendor_name, log_name_width)};
            return true;
        case log_kind_product_renamed:
            out =
                product_renamed_body{get_u32(b), get_text(b + db_off::vendor_name, log_name_width),
                                     get_text(b + db_off::old_prod_name, log_name_width),
                                     get_text(b + db_off::new_prod_name, log_name_width),
                                     get_u32(b + db_off::renamed_prod_id)};
            return true;
        case log_kind_reserved_11:
        case log_kind_reserved_12:
        case log_kind_product_changed:
            out = product_body{get_u32(b),
                               get_u32(b + db_off::operation),
                               get_u32(b + db_off::lic_type),
                               get_text(b + db_off::vendor_name, log_name_width),
                               get_text(b + db_off::prod_name, log_name_width),
                               get_text(b + db_off::version, log_version_width),
                               get_u32(b + db_off::prod_id),
                               get_i32(b + db_off::num_lics),
                               get_u32(b + db_off::start_date),
                               get_u32(b + db_off::exp_date),
                               get_u32(b + db_off::prod_time_stamp)};
            return true;
        default:
            out = std::monostate{};
            return true;
    }
}

namespace {

struct stamp_of {
    std::optional<time_stamp_t> operator()(const std::monostate&) const { return {}; }
    std::optional<time_stamp_t> operator()(const error_body& r) const { return r.lic.time_stamp; }
    std::optional<time_stamp_t> operator()(const action_body& r) const { return r.lic.time_stamp; }
    std::optional<time_stamp_t> operator()(const lic_to_body& r) const { return r.lic.time_stamp; }
    std::optional<time_stamp_t> operator()(const auto& r) const { return r.time_stamp; }
};

}  // namespace

std::optional<time_stamp_t> log_time_stamp(const log_body& body)
{
    return std::visit(stamp_of{}, body);
}

namespace {

// Reads up to `size` bytes at `offset`; the number read (less only at the end of the file),
// or -1 when the read fails.
ssize_t read_at(int fd, std::uint8_t* into, std::size_t size, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, into + done, size - done, off_t(offset + std::int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

bool read_log_record(int fd, std::int64_t& offset, log_record& record, status_t& status)
{
    status = status_ok;
    std::uint8_t prefix[log_prefix_size];
    const ssize_t got = read_at(fd, prefix, sizeof prefix, offset);
    if (got == 0) return false;
    if (got < 0) {
        status = ls_bad_io;
        return false;
    }
    const std::uint16_t kind = get_u16(prefix);
    const std::size_t length = get_u16(prefix + 2);
    // The length is checked before anything is read by it.
    if (std::size_t(got) < sizeof prefix || length == 0 || length > log_max_body) {
        status = ls_log_invalid;
        return false;
    }
    record.kind = kind;
    record.body.resize(length);
    const ssize_t body = read_at(fd, record.body.data(), length, offset + std::int64_t(got));
    if (body < 0) {
        status = ls_bad_io;
        return false;
    }
    if (std::size_t(body) < length ||
        !decode_log_body(kind, record.body.data(), length, record.fields)) {
        status = ls_log_invalid;
        return false;
    }
    offset += std::int64_t(log_prefix_size + length);
    return true;
}

}  // namespace tally
