/*
 * Each node sits in two doubly linked chains: the whole list, newest first, and the chain of nodes
 * sharing its transaction id, whose front-most node is what by_id_ holds for that id. push_front
 * links a new node at the front of both chains. erase unlinks it from both and drops the id's key
 * once its chain is empty. find answers from the map alone. A move hands over the nodes, count and
 * map and leaves the source empty.
 */
#include "licdb/grant_list.h"

#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include "licdb/state.h"

namespace tally {

namespace {

// Ids that compare equal share a key: both zeros are one id.  NaN equals nothing.
std::uint64_t id_key(double trans_id)
{
    // Folding -0.0 into 0.0 gives both zeros one key; a NaN still gets a key here for push_front
    // and erase.
    return std::bit_cast<std::uint64_t>(trans_id == 0 ? 0.0 : trans_id);
}

}  // namespace

grant_list::grant_list(grant_list&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      by_id_(std::move(other.by_id_))
{
    // A moved-from map is left in an unspecified state, so clearing it leaves the source a usable
    // empty list.
    other.by_id_.clear();
}

grant_list& grant_list::operator=(grant_list&& other) noexcept
{
    if (this != &other) {
        // This list's own nodes are freed first, before it takes over the other's.
        clear();
        head_ = std::exchange(other.head_, nullptr);
        size_ = std::exchange(other.size_, 0);
        by_id_ = std::move(other.by_id_);
        other.by_id_.clear();
    }
    return *this;
}

grant_node* grant_list::push_front(double trans_id, std::uint32_t entry_num)
{
    grant_node* node = nullptr;
    try {
        node = new grant_node;
        // A new node is the front-most of its id: it leads the id's chain.
        grant_node*& first = by_id_[id_key(trans_id)];
        node->same_next_ = first;
        if (first) first->same_prev_ = node;
        first = node;
    } catch (const std::bad_alloc&) {
        delete node;
        db_fatal("malloc() ran out of memory");
    }
    node->trans_id = trans_id;
    node->entry_num = entry_num;
    node->next_ = head_;
    if (head_) head_->prev_ = node;
    head_ = node;
    ++size_;
    return node;
}

void grant_list::erase(grant_node* node)
{
    if (node->prev_)
        node->prev_->next_ = node->next_;
    else
        head_ = node->next_;
    if (node->next_) node->next_->prev_ = node->prev_;

    if (node->same_next_) node->same_next_->same_prev_ = node->same_prev_;
    if (node->same_prev_) {
        node->same_prev_->same_next_ = node->same_next_;
    } else {
        auto it = by_id_.find(id_key(node->trans_id));
        if (node->same_next_)
            it->second = node->same_next_;
        else
            by_id_.erase(it);
    }
    --size_;
    delete node;
}

grant_node* grant_list::find(double trans_id) const
{
    // NaN equals nothing, yet a NaN pushed earlier has a key that the lookup could match.
    if (std::isnan(trans_id)) return nullptr;
    auto it = by_id_.find(id_key(trans_id));
    return it == by_id_.end() ? nullptr : it->second;
}

void grant_list::clear()
{
    while (head_) {
        grant_node* next = head_->next_;
        delete head_;
        head_ = next;
    }
    size_ = 0;
    by_id_.clear();
}

}  // namespace tally
