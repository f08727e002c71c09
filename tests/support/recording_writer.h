#pragma once
// A reply writer that keeps what it is given, for tests of replies and pipeline steps.
#include <string>
#include <string_view>

#include "core/http_types.h"

namespace pl::testing {

class RecordingWriter : public core::ResponseWriter {
public:
    core::Headers& Header() override { return headers; }
    void WriteHeader(int s) override {
        if (status == 0) status = s;
        ++header_calls;
    }
    Err Write(std::string_view b) override {
        if (status == 0) status = 200;
        if (fail_writes) return Err("broken pipe");
        body.append(b);
        return {};
    }

    core::Headers headers;
    int status = 0;
    int header_calls = 0;
    std::string body;
    bool fail_writes = false;
};

}  // namespace pl::testing
