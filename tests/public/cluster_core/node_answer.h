#pragma once
// A node handler's reply as {code, res}, for the node handler tests.
#include <gtest/gtest.h>

#include "core/common/json.h"
#include "core/response.h"

namespace pl::cluster_core::testing {

struct Answer {
    int64_t code = 0;
    Json res;
};

inline Answer Of(const core::ResponsePtr& r) {
    auto j = std::dynamic_pointer_cast<core::JsonResponse>(r);
    EXPECT_TRUE(j);
    return j ? Answer{j->Code, j->Res()} : Answer{};
}

}  // namespace pl::cluster_core::testing
