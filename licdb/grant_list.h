// The grant list of a product: one node per license entry of the product in the
// current-usage file (its transaction id and entry number), the newest at the front.
//
// The list keeps its order (reports walk it from the front and resume at a node count), and
// beside it an index by transaction id, so that finding a grant, and removing one, cost the
// same whatever the length of the list.  Transaction ids have a grain of 256 microseconds
// and can repeat: find() returns the node that a walk from the front would meet first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tally {

class grant_list;

class grant_node {
public:
    double trans_id = 0;
    std::uint32_t entry_num = 0;

    // The node behind this one, or null at the end.
    grant_node* next() const { return next_; }

private:
    friend class grant_list;
    grant_node* next_ = nullptr;
    grant_node* prev_ = nullptr;
    // The other nodes of the same transaction id, in list order.
    grant_node* same_next_ = nullptr;
    grant_node* same_prev_ = nullptr;
};

class grant_list {
public:
    grant_list() = default;
    ~grant_list() { clear(); }
    grant_list(grant_list&& other) noexcept;
    grant_list& operator=(grant_list&& other) noexcept;
    grant_list(const grant_list&) = delete;
    grant_list& operator=(const grant_list&) = delete;

    // Puts a new node at the front.  Running out of memory is fatal ("malloc() ran out of
    // memory").
    grant_node* push_front(double trans_id, std::uint32_t entry_num);
    // Unlinks and frees a node of this list.
    void erase(grant_node* node);
    // The first node from the front with that transaction id, or null.
    grant_node* find(double trans_id) const;

    grant_node* front() const { return head_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();

    // Iteration in list order.  To remove nodes while walking, keep node->next() before
    // erase(node).
    class iterator {
    public:
        explicit iterator(grant_node* node) : node_(node) {}
        grant_node& operator*() const { return *node_; }
        grant_node* operator->() const { return node_; }
        iterator& operator++()
        {
            node_ = node_->next();
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        grant_node* node_;
    };
    iterator begin() const { return iterator(head_); }
    iterator end() const { return iterator(nullptr); }

private:
    grant_node* head_ = nullptr;
    std::size_t size_ = 0;
    // Transaction id (as its bits, +0.0 for either zero) -> the front-most node with it.
    std::unordered_map<std::uint64_t, grant_node*> by_id_;
};

}  // namespace tally
