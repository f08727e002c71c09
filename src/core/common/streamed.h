#pragma once
// Reading and writing what is too large to hold whole: a JSON text whose one large list is handed
// out item by item, and a file written piece by piece (both through the one reader and the one
// atomic writer).
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl {

// JsonDecodeFirst for a text too large to hold decoded: when the value is an object, the items of
// its list under `member` are handed to `item` one by one as they are read (the member is left as
// an empty list). An error of `item` ends the reading and is given back.
Result<Json> JsonDecodeFirstStreaming(std::string_view text, std::string_view member,
                                      const std::function<Err(Json&)>& item);

// JsonDecode (the whole text) for an object whose members are large lists: the items of every
// list member are handed to `item` with the member's name as they are read (those members are
// left as empty lists). An error of `item` ends the reading and is given back.
Result<Json> JsonDecodeMemberItems(std::string_view text,
                                   const std::function<Err(const std::string& member, Json&)>& item);

namespace common {
// WriteFileAtomic for a content made piece by piece: `produce` hands each piece to its argument
// (written through a buffer), so a large file is never held whole. An error of `produce` leaves
// the old file.
using ByteSink = std::function<Err(std::string_view)>;
Err WriteFileAtomicStreamed(const std::string& path, mode_t mode, const std::function<Err(const ByteSink&)>& produce);
}  // namespace common

}  // namespace pl
