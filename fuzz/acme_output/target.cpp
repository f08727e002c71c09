// acme.sh output as the console reads it: the TXT record lines (at most one per record name)
// and the error classification never fail on any text; success is exactly the one success message, and every failure
// message quotes the whole output.
#include <cstdint>
#include <string>

#include "../check.h"
#include "modules/acmesh.h"

using pl::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out(reinterpret_cast<const char*>(data), size);
    const std::string lines = pl::modules::acme::GetTxtRecord(out);
    size_t marks = 0;
    for (size_t p = out.find("Domain: "); p != std::string::npos; p = out.find("Domain: ", p + 1)) ++marks;
    size_t breaks = 0;
    for (char c : lines) breaks += c == '\n' ? 1 : 0;
    Check(breaks <= marks);  // at most one line per record name
    auto [message, success] = pl::modules::acme::ParseErrorInfo(out);
    Check(success == (message == "证书申请成功"));
    if (!success) Check(message.size() >= out.size() && message.compare(message.size() - out.size(), out.size(), out) == 0);
    return 0;
}
