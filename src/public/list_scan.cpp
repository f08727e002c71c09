/*
 * Cuts a JSON list into the texts of its elements with a state machine that can stop and resume at
 * any byte. Feed appends a piece to the buffer and Scan walks it, calling the entry function for
 * each finished element and keeping just an unfinished one for the next piece. Finish has to
 * follow the last piece, since it is what notices a list cut short. The two ForEach functions run
 * this sequence over a text in memory and over a file, stopping at the first error.
 */
#include "public/list_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "public/files.h"

namespace pl::pub::lists {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Err EntrySplitter::Bad(char c) const {
    return Err("invalid character '" + std::string(1, c) + "' in the list at offset " + std::to_string(offset_ + pos_));
}

Err EntrySplitter::Feed(std::string_view piece) {
    buf_.append(piece);
    return Scan();
}

Err EntrySplitter::Scan() {
    const size_t n = buf_.size();
    const char* s = buf_.data();
    while (pos_ < n) {
        const char c = s[pos_];
        switch (state_) {
            case State::kStart:
                if (IsSpace(c)) break;
                if (c == '[') state_ = State::kOpen;
                else if (c == 'n') state_ = State::kNull, depth_ = 1;
                else return Bad(c);
                break;
            case State::kNull:
                // depth_ serves here as the index of the next expected letter: 1 after the n,
                // complete at 4. The word may therefore be split between pieces.
                if (c != "null"[depth_]) return Bad(c);
                if (++depth_ == 4) state_ = State::kEnd, depth_ = 0;
                break;
            case State::kOpen:
            case State::kNext:
                if (IsSpace(c)) break;
                // A closing bracket is accepted right after the opening one but not after a comma:
                // [] passes, [1,] is an error.
                if (c == ']' && state_ == State::kOpen) {
                    state_ = State::kEnd;
                    break;
                }
                if (c == ']' || c == ',') return Bad(c);
                start_ = pos_;
                state_ = State::kElement;
                scalar_ = c != '[' && c != '{' && c != '"';
                in_string_ = c == '"';
                escaped_ = false;
                depth_ = c == '[' || c == '{' ? 1 : 0;
                break;
            case State::kElement: {
                if (scalar_) {
                    // A bare value has no closing mark of its own and ends at the byte after it,
                    // so one that reaches the end of a piece waits for the next.
                    if (!IsSpace(c) && c != ',' && c != ']') break;
                    // The view points into buf_, which changes after the call, so fn_ must copy
                    // what it wants to keep.
                    if (auto e = fn_(std::string_view(s + start_, pos_ - start_))) return e;
                    ++count_;
                    state_ = State::kAfter;
                    continue;  // the byte that ended it belongs to the list
                }
                if (in_string_) {
                    // Most bytes of a list are inside texts: run to the next quote or escape.
                    size_t i = pos_;
                    // The flag outlives a piece: if a backslash was the last byte, the first byte
                    // of the next piece is skipped here, so an escaped quote does not end the
                    // text.
                    if (escaped_) {
                        escaped_ = false;
                        ++i;
                    }
                    while (i < n && s[i] != '"' && s[i] != '\\') ++i;
                    if (i >= n) {
                        pos_ = n;
                        continue;
                    }
                    pos_ = i;
                    if (s[i] == '\\') {
                        escaped_ = true;
                        break;
                    }
                    in_string_ = false;
                    if (depth_ > 0) break;
                } else if (c == '"') {
                    in_string_ = true;
                    break;
                } else if (c == '[' || c == '{') {
                    ++depth_;
                    break;
                } else if (c == ']' || c == '}') {
                    if (--depth_ > 0) break;
                } else {
                    break;
                }
                if (auto e = fn_(std::string_view(s + start_, pos_ + 1 - start_))) return e;
                ++count_;
                state_ = State::kAfter;
                break;
            }
            case State::kAfter:
                if (IsSpace(c)) break;
                if (c == ',') state_ = State::kNext;
                else if (c == ']') state_ = State::kEnd;
                else return Bad(c);
                break;
            case State::kEnd:
                if (!IsSpace(c)) return Bad(c);
                break;
        }
        ++pos_;
    }
    // Keep only the unfinished element.
    if (state_ == State::kElement) {
        // After the piece [1, {"a" the element starts at 4 and pos_ is 8: the buffer shrinks to
        // {"a", offset_ becomes 4 and pos_ 4, so no byte is scanned twice and Bad still reports
        // places in the whole text.
        buf_.erase(0, start_);
        offset_ += start_;
        pos_ -= start_;
        start_ = 0;
    } else {
        offset_ += buf_.size();
        buf_.clear();
        pos_ = 0;
    }
    return {};
}

Err EntrySplitter::Finish() {
    // An empty text is still in kStart and fails here, unlike a missing file.
    if (state_ != State::kEnd) return Err("unexpected end of JSON input");
    return {};
}

Err ForEachStoredEntryIn(std::string_view text, const EntryFn& fn) {
    EntrySplitter split(fn);
    // Fed in pieces so the splitter's buffer stays small.
    constexpr size_t kPiece = 1 << 16;
    for (size_t i = 0; i < text.size(); i += kPiece)
        if (auto e = split.Feed(text.substr(i, kPiece))) return e;
    return split.Finish();
}

Err ForEachStoredEntry(const std::string& path, const EntryFn& fn) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return Err::FromErrno("open " + path);
    }
    EntrySplitter split(fn);
    std::string piece(1 << 16, '\0');
    Err err;
    for (;;) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            err = Err::FromErrno("read " + path);
            break;
        }
        if (got == 0) {
            err = split.Finish();
            break;
        }
        if ((err = split.Feed(std::string_view(piece.data(), static_cast<size_t>(got))))) break;
    }
    ::close(fd);
    return err;
}

}  // namespace pl::pub::lists
