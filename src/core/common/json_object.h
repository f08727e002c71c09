/*
 * Gives the JSON library an object type with lookup, insertion and removal by text key over one
 * flat vector. Access by key goes through Locate, which yields either the entry or the place where
 * it belongs, and InsertAt then fills that place. Locate relies on map objects being sorted, so
 * entries must enter through emplace, insert or operator[], not through the base vector's
 * push_back. Adding, erasing or switching to map order can move entries, so iterators and
 * references held across such a call may dangle.
 */
#pragma once
// Object storage for pl::Json: a vector of pairs that is either kept sorted by key
// (maps, the default) or kept in insertion order (records, see SetRecord).
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/json_fwd.h"

namespace pl {

// The key in each pair is const, so entries cannot be assigned or swapped in place. Code that
// shifts them destroys a slot and builds the new pair there, or fills a second vector and swaps
// the buffers.
template <class Key, class T, class Less, class Allocator>
struct JsonObject : std::vector<std::pair<const Key, T>, Allocator> {
    using key_type = Key;
    using mapped_type = T;
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using value_type = typename Container::value_type;
    using key_compare = std::less<>;

    JsonObject() noexcept(noexcept(Container())) : Container{} {}
    explicit JsonObject(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
    template <class It>
    JsonObject(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
        insert(first, last);
    }
    // A key given twice keeps its first value, and the result is in map order: {b:1, a:2, b:3}
    // becomes a:2, b:1.
    JsonObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
        for (const auto& v : init) insert(v);
    }

    bool IsRecord() const noexcept { return record_; }
    // Switching a filled object to map order sorts it; to record order keeps the current order.
    void SetRecord(bool record) {
        if (record_ == record) return;
        record_ = record;
        if (!record_) SortByKey();
    }

    // An existing key is left untouched: the result points at the old entry with false, and t has
    // not been moved from. The Key itself is built only for a new entry.
    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    std::pair<iterator, bool> emplace(K&& key, T&& t) {
        auto [pos, found] = Locate(std::string_view(key));
        if (found) return {pos, false};
        return {InsertAt(pos, Key(std::forward<K>(key)), std::move(t)), true};
    }

    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    T& operator[](K&& key) {
        // A missing key is added with a default value, while the const overload throws
        // std::out_of_range instead.
        return emplace(std::forward<K>(key), T{}).first->second;
    }
    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    const T& operator[](K&& key) const {
        return at(std::forward<K>(key));
    }

    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    T& at(const K& key) {
        auto it = find(key);
        if (it == this->end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    const T& at(const K& key) const {
        auto it = find(key);
        if (it == this->end()) throw std::out_of_range("key not found");
        return it->second;
    }

    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    size_type erase(const K& key) {
        auto it = find(key);
        if (it == this->end()) return 0;
        erase(it);
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(iterator first, iterator last) {
        if (first == last) return first;
        const auto n = std::distance(first, last);
        const auto offset = std::distance(Container::begin(), first);
        // Each kept entry after the gap moves n places down. Erasing b from a, b, c, d has n = 1:
        // c is rebuilt in b's slot and d in c's, then resize drops the last slot. The offset, here
        // 1, gives the iterator to c.
        for (auto it = first; std::next(it, n) != Container::end(); ++it) {
            it->~value_type();
            new (&*it) value_type{std::move(*std::next(it, n))};
        }
        Container::resize(this->size() - static_cast<size_type>(n));
        return Container::begin() + offset;
    }

    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    size_type count(const K& key) const {
        return find(key) == this->end() ? 0 : 1;
    }

    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    iterator find(const K& key) {
        auto [pos, found] = Locate(std::string_view(key));
        return found ? pos : this->end();
    }
    template <class K>
        requires std::is_convertible_v<const K&, std::string_view>
    const_iterator find(const K& key) const {
        auto [pos, found] = const_cast<JsonObject*>(this)->Locate(std::string_view(key));
        return found ? const_iterator(pos) : this->end();
    }

    std::pair<iterator, bool> insert(value_type&& value) {
        return emplace(value.first, std::move(value.second));
    }
    std::pair<iterator, bool> insert(const value_type& value) {
        auto [pos, found] = Locate(std::string_view(value.first));
        if (found) return {pos, false};
        return {InsertAt(pos, Key(value.first), T(value.second)), true};
    }
    template <class InputIt,
              class = std::enable_if_t<std::is_convertible_v<
                  typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
    void insert(InputIt first, InputIt last) {
        for (auto it = first; it != last; ++it) insert(*it);
    }

private:
    // Position of key: (where it is, true) or (where it belongs, false).
    std::pair<iterator, bool> Locate(std::string_view key) {
        // Record fields have no key order, so the search is linear and a new field belongs at the
        // end.
        if (record_) {
            for (auto it = this->begin(); it != this->end(); ++it)
                if (std::string_view(it->first) == key) return {it, true};
            return {this->end(), false};
        }
        // Decoded and written files are sorted already: appending is the common case.
        if (this->empty() || std::string_view(this->back().first) < key) return {this->end(), false};
        // With keys a and c, looking up b stops at c, which is not equal, so b belongs before c. A
        // key equal to the last one also comes here, because the test above is strict.
        auto it = std::lower_bound(this->begin(), this->end(), key,
                                   [](const value_type& a, std::string_view k) { return std::string_view(a.first) < k; });
        return {it, it != this->end() && std::string_view(it->first) == key};
    }

    iterator InsertAt(iterator pos, Key&& key, T&& value) {
        // The place is kept as an offset because Grow replaces the buffer and would leave pos
        // dangling.
        const auto offset = std::distance(this->begin(), pos);
        if (this->size() == this->capacity()) Grow();
        Container::emplace_back(std::move(key), std::move(value));
        const auto last = static_cast<std::ptrdiff_t>(this->size()) - 1;
        if (offset == last) return std::prev(this->end());
        // The new entry sits at the end and is now rotated into place. Inserting b into a, c, d
        // gives offset 1 and last 3: b is held in tmp, d moves to slot 3, c to slot 2, and b goes
        // into slot 1.
        value_type tmp(std::move(this->back()));
        for (auto i = last; i > offset; --i) {
            auto* slot = &*(this->begin() + i);
            slot->~value_type();
            new (slot) value_type(std::move(*(this->begin() + i - 1)));
        }
        auto* slot = &*(this->begin() + offset);
        slot->~value_type();
        new (slot) value_type(std::move(tmp));
        return this->begin() + offset;
    }

    // std::vector would copy the entries when it grows (a pair with a const key has no
    // non-throwing move), and copying a value copies everything nested in it.
    void Grow() {
        Container grown(this->get_allocator());
        grown.reserve(this->empty() ? 4 : 2 * this->size());
        for (auto& entry : static_cast<Container&>(*this)) grown.emplace_back(std::move(entry));
        Container::swap(grown);
    }

    void SortByKey() {
        // Indexes are sorted in place of the pairs: keys c, a, b give the order 1, 2, 0, and the
        // entries are then moved out in that order.
        std::vector<size_t> order(this->size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return std::string_view(Container::operator[](a).first) < std::string_view(Container::operator[](b).first);
        });
        Container sorted(this->get_allocator());
        sorted.reserve(this->size());
        for (size_t i : order) sorted.emplace_back(std::move(Container::operator[](i)));
        Container::swap(sorted);
    }

    // Container::swap exchanges only the buffer, so Grow and SortByKey leave this flag alone. A
    // copied object takes it along.
    bool record_ = false;
};

}  // namespace pl
