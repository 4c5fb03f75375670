// The license managers on real files in a temporary directory: a database with one vendor
// and its products, the current-usage file, the log and the user file, the clock stopped at
// a fixed second that tests move.  Helpers call the managers as a client would and read back
// the log, the records and the grants.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "grant/checkin.h"
#include "grant/cur_info.h"
#include "grant/grant.h"
#include "grant/tables.h"
#include "grant/wait_queue.h"
#include "licdb/cur_test_fixture.h"
#include "log/log.h"
#include "log/log_record.h"
#include "managers/checkins.h"
#include "managers/requests.h"
#include "managers/run.h"
#include "managers/waits.h"
#include "userfile/userfile.h"

namespace tally::testing {

constexpr std::uint32_t t0 = 1'000'000'000;
constexpr std::uint32_t acme = 1;    // the vendor of the tests
constexpr std::uint32_t widget = 7;  // its product
constexpr std::uint32_t no_wait = 0;

// What a request answered.
struct request_result {
    status_t status = 0;
    double id = 0;
    std::uint32_t wait_pos = 0;
    std::string annotation;
    double check_value = 0;
    std::uint32_t date_info = 0;
};

// Who asks, and how.
struct client {
    const char* user = "alice";
    const char* info2 = "host2";
    const char* info1 = "host1";
    uuid_t job = uuid__nil;
    std::uint32_t interval = 60;
    const char* text = "text";
};

class GrantTest : public LicdbTest {
public:
    void SetUp() override
    {
        LicdbTest::SetUp();
        clock__freeze({t0, 0});
        log__reset();
        reset_user_file_state();
        vnd_info__reset();
        svr_info__reset();
        settings().log_name = path("log_file");
        settings().uf_name = path("user_file");
        status_t log_status;
        init_log(log_status);
        ASSERT_EQ(log_status, status_ok);
        ASSERT_EQ(start(), status_ok);
        add(vendor_record(acme, "Acme"));
        init_vnd_info();
    }

    void TearDown() override
    {
        vnd_info__reset();
        svr_info__reset();
        reset_user_file_state();
        log__reset();
        LicdbTest::TearDown();
    }

    // A type-0 record of the widget: the product's records are added in the order given.
    void add_record(const char* version, std::int32_t num_lics, std::uint8_t share_mask = 0,
                    const char* annotation = "", std::uint32_t lic_type = 0)
    {
        prod_info_t p = product_record(widget, "Widget", version, ++stamp_, lic_type, num_lics);
        p.share_mask = share_mask;
        set_text(p.annotation, annotation);
        p.annot_len = std::uint16_t(std::strlen(annotation));
        add(acme, p);
    }

    void advance(std::int64_t seconds) { clock__advance(seconds); }
    // Moves the clock on by the grain of transaction ids within the current second, so that
    // grants and waiters made in one second get ids of their own.
    void tick()
    {
        clock_time c = clock__now();
        c.usec = (c.usec + 256) % 1'000'000;
        clock__freeze(c);
    }
    std::uint32_t now() const { return tly_time_stamp(); }

    // The arguments of a request of the widget, as a client would send them.
    ls_Request_License_op::args request_args(std::int32_t nlics, const char* version = "1.0",
                                             client c = {}, std::uint32_t wait_pos = no_wait,
                                             std::uint32_t type = 0, double client_time = -1)
    {
        ls_Request_License_op::args a;
        a.type = type;
        a.vendor = vendor_uuid(acme);
        a.product = widget;
        set_text(a.version, version);
        a.nlics = nlics;
        set_text(a.user_name, c.user);
        set_text(a.client_info2, c.info2);
        set_text(a.client_info1, c.info1);
        a.check_interval = c.interval;
        set_text(a.client_text, c.text);
        a.client_uuid = c.job;
        a.client_time = client_time < 0 ? now() : client_time;
        a.wait_pos = wait_pos;
        return a;
    }

    static request_result result_of(const ls_Request_License_op::args& a)
    {
        request_result r;
        r.status = a.status;
        r.id = id_from_wire(a.id);
        r.wait_pos = a.wait_pos;
        r.annotation = a.annotation;
        r.check_value = a.check_value;
        r.date_info = a.date_info;
        return r;
    }

    request_result request(std::int32_t nlics, const char* version = "1.0", client c = {},
                           std::uint32_t wait_pos = no_wait, std::uint32_t type = 0,
                           double client_time = -1)
    {
        tick();
        auto a = request_args(nlics, version, c, wait_pos, type, client_time);
        ls_Request_License(nullptr, a);
        return result_of(a);
    }

    // A request that must be granted; its trans_id.
    double grant(std::int32_t nlics, const char* version = "1.0", client c = {})
    {
        const request_result r = request(nlics, version, c);
        EXPECT_EQ(r.status, status_ok);
        return r.id;
    }

    // The arguments of an operation that names the widget's version, with the client's clock
    // now.
    template <class Args>
    Args widget_args(const char* version = "1.0")
    {
        Args a;
        a.vendor = vendor_uuid(acme);
        a.product = widget;
        std::memcpy(a.version, version, std::min(std::strlen(version), sizeof a.version));
        if constexpr (requires { a.client_time; }) a.client_time = now();
        return a;
    }

    status_t release(double trans_id, const char* version = "1.0")
    {
        auto a = widget_args<ls_Release_op::args>(version);
        a.trans_id = id_to_wire(trans_id);
        ls_Release(nullptr, a);
        return a.status;
    }

    status_t check_in(double trans_id, std::int32_t new_interval = 0, const char* version = "1.0")
    {
        auto a = widget_args<ls_Check_op::args>(version);
        a.trans_id = id_to_wire(trans_id);
        a.new_interval = new_interval;
        ls_Check(nullptr, a);
        return a.status;
    }

    status_t reclaim(const char* version = "1.0")
    {
        auto a = widget_args<ls_stale_lic_chk_op::args>(version);
        ls_stale_lic_chk(nullptr, a);
        return a.status;
    }

    struct joined_result {
        bool joined = false;
        status_t status = 0;
        double trans_id = 0;
        std::string annotation;
    };
    joined_result already_granted(std::int32_t nlics, client c = {}, const char* version = "1.0")
    {
        tick();
        auto a = widget_args<ls_Already_Granted_op::args>(version);
        a.nlics = nlics;
        set_text(a.user_name, c.user);
        set_text(a.client_info2, c.info2);
        set_text(a.client_info1, c.info1);
        set_text(a.client_text, c.text);
        a.client_uuid = c.job;
        ls_Already_Granted(nullptr, a);
        return {a.result, a.status, id_from_wire(a.trans_id), a.annotation};
    }

    struct poll_result {
        status_t status = 0;
        double id = 0;
        std::uint32_t pos = 0;
    };
    poll_result poll(double wait_id, const char* version = "1.0")
    {
        tick();
        auto a = widget_args<ls_Wait_Status_op::args>(version);
        a.wait_id = wait_id;
        ls_Wait_Status(nullptr, a);
        return {a.status, a.wait_id, a.pos};
    }

    status_t wait_remove(double wait_id, const char* version = "1.0")
    {
        auto a = widget_args<ls_Wait_Remove_op::args>(version);
        a.wait_id = id_to_wire(wait_id);
        ls_Wait_Remove(nullptr, a);
        return a.status;
    }

    std::uint32_t wait_q_sz(const char* version = "1.0")
    {
        auto a = widget_args<ls_get_wait_q_sz_op::args>(version);
        ls_get_wait_q_sz(nullptr, a);
        return a.count;
    }

    prod_grant_t* widget_grants() { return find_prod_info(vendor_uuid(acme), widget); }

    // The in_use counts of the widget's records of a version, in file order.
    std::vector<std::int16_t> in_use(const char* version = "1.0")
    {
        std::vector<std::int16_t> counts;
        for (const auto& c : contents())
            if (c.header.vendor_id == vendor_uuid(acme))
                for (const prod_info_t& r : c.records)
                    if (r.prod_id == widget && text_equal(r.version, version) &&
                        r.lic_type == lic_concurrent)
                        counts.push_back(r.in_use);
        return counts;
    }

    void set_in_use(const char* version, const std::vector<std::int16_t>& counts)
    {
        std::size_t i = 0;
        for (const auto& c : contents())
            if (c.header.vendor_id == vendor_uuid(acme))
                for (prod_info_t r : c.records)
                    if (r.prod_id == widget && text_equal(r.version, version) &&
                        i < counts.size()) {
                        r.in_use = counts[i++];
                        status_t st;
                        put_product(vendor_uuid(acme), r, st);
                        ASSERT_EQ(st, status_ok);
                    }
        // The loaded records follow the file from the next load.
        init_caches();
    }

    // The live license entries of the widget's version, as the file holds them, in entry
    // order.
    std::vector<lic_entry_t> entries(const char* version = "1.0")
    {
        std::vector<lic_entry_t> all;
        for (const walked& w : plain_walk(read_file("cur_db")))
            if (w.entry.vendor_id == vendor_uuid(acme) && w.entry.prod_id == widget &&
                text_equal(w.entry.version, version))
                all.push_back(w.entry);
        return all;
    }

    // The log's records after the server-start record.
    std::vector<log_record> log_records()
    {
        std::vector<log_record> all;
        std::int64_t offset = log_mark_size;
        log_record r;
        status_t st;
        while (read_log_record(log_descriptor(), offset, r, st)) all.push_back(r);
        EXPECT_EQ(st, status_ok);
        return all;
    }
    template <class Body>
    std::vector<Body> log_bodies()
    {
        std::vector<Body> out;
        for (const log_record& r : log_records())
            if (const Body* b = std::get_if<Body>(&r.fields)) out.push_back(*b);
        return out;
    }
    std::vector<std::uint32_t> action_codes()
    {
        std::vector<std::uint32_t> codes;
        for (const action_body& a : log_bodies<action_body>()) codes.push_back(a.action);
        return codes;
    }
    std::vector<status_t> error_statuses()
    {
        std::vector<status_t> statuses;
        for (const error_body& e : log_bodies<error_body>()) statuses.push_back(e.status);
        return statuses;
    }
    // Forgets the records written so far (the log starts again with its mark only).
    void clear_log()
    {
        log__reset();
        std::filesystem::remove(settings().log_name);
        status_t log_status;
        init_log(log_status);
        ASSERT_EQ(log_status, status_ok);
    }

    // Writes the user file stamped later than any earlier version and than the last check,
    // so that the next request validates it again and reloads its tables.
    void write_user_file(const std::string& text)
    {
        uf_mtime_ = std::max(uf_mtime_, now()) + 1;
        std::ofstream(settings().uf_name, std::ios::binary | std::ios::trunc) << text;
        utimbuf times{time_t(uf_mtime_), time_t(uf_mtime_)};
        ASSERT_EQ(utime(settings().uf_name.c_str(), &times), 0);
    }

    // Closes everything and starts again as the server does: files reopened, tables rebuilt,
    // the current-usage file reconciled with the vendor's records.  The previous run ended
    // at `ended` (none: not known); by default now, a restart without downtime.
    void restart_server() { restart_server(now()); }
    void restart_server(std::optional<std::uint32_t> ended)
    {
        vnd_info__reset();
        stop();
        ASSERT_EQ(start(), status_ok);
        init_vnd_info();
        note_previous_run_end(ended);
        status_t st;
        sync_cur_vs_prod(vendor_uuid(acme), st);
        ASSERT_EQ(st, status_ok);
    }

    std::uint32_t stamp_ = 100;
    std::uint32_t uf_mtime_ = 0;
};

}  // namespace tally::testing
