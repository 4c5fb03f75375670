// A page of the log report as records in their stored form, back to back: the server fills it
// from the log file's bytes and puts each field on the wire from there; the client reads the
// wire back into the same form.  Neither side makes a string per field of a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "log_records/log_view.h"

namespace tally {

class log_page {
public:
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    void clear()
    {
        records_.clear();
        bytes_.clear();
    }
    void reserve(std::size_t records, std::size_t bytes)
    {
        records_.reserve(records);
        bytes_.reserve(bytes);
    }

    std::uint16_t kind(std::size_t i) const { return records_[i].kind; }
    log_view body(std::size_t i) const
    {
        return {bytes_.data() + records_[i].at, records_[i].length};
    }

    // Appends a record, its body copied.
    void add(std::uint16_t kind, std::span<const std::uint8_t> body)
    {
        std::uint8_t* to = add_uninitialized(kind, body.size());
        if (!body.empty()) std::memcpy(to, body.data(), body.size());
    }
    // Appends a record of `length` bytes for the caller to fill before anything else is added.
    std::uint8_t* add_uninitialized(std::uint16_t kind, std::size_t length)
    {
        const std::size_t at = bytes_.size();
        records_.push_back({kind, std::uint32_t(at), std::uint32_t(length)});
        bytes_.resize(at + length);
        return bytes_.data() + at;
    }

    // Drops the records for which drop(kind, body) holds; the others keep their order.
    template <class F>
    void drop_if(F drop)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (!drop(records_[i].kind, body(i))) records_[kept++] = records_[i];
        records_.resize(kept);
    }

private:
    struct record {
        std::uint16_t kind;
        std::uint32_t at, length;
    };
    std::vector<record> records_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tally
