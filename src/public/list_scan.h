#pragma once
// The entries of a stored list (a JSON list such as an allow or deny list file) read a piece at
// a time: each element's text is handed on as soon as it is complete, so a list of a million
// entries is never held whole, neither as text nor decoded. The scan cuts elements by their
// brackets, quotes and commas and checks the list's own punctuation; what stands inside one
// element is judged by whoever decodes it (JsonDecode).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::pub::lists {

using EntryFn = std::function<Err(std::string_view entry)>;

// Cuts a list text fed in pieces of any size. A text that is "null" is an empty list.
class EntrySplitter {
public:
    explicit EntrySplitter(EntryFn fn) : fn_(std::move(fn)) {}
    // The next piece; an error ends the scan (fn's error, or the text is no list).
    Err Feed(std::string_view piece);
    // After the last piece: the text must have ended with the list.
    Err Finish();
    // Elements handed on so far.
    size_t Count() const { return count_; }

private:
    Err Scan();
    Err Bad(char c) const;

    enum class State { kStart, kNull, kOpen, kElement, kAfter, kNext, kEnd };
    EntryFn fn_;
    std::string buf_;
    size_t pos_ = 0, start_ = 0, count_ = 0, offset_ = 0;
    State state_ = State::kStart;
    int depth_ = 0;
    bool in_string_ = false, escaped_ = false, scalar_ = false;
};

// The elements of the list file at path; a missing file is an empty list.
Err ForEachStoredEntry(const std::string& path, const EntryFn& fn);
// The same over a text in memory.
Err ForEachStoredEntryIn(std::string_view text, const EntryFn& fn);

}  // namespace pl::pub::lists
