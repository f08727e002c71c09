/*
 * Turns the current call stack into text and joins it to a failure's message. A Panic records its
 * stack while it is constructed, because unwinding has removed those frames by the time a handler
 * runs. For other exceptions the trace shows the stack of the code that asks for it.
 */
#include "core/common/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace pl {

std::string StackLines(int skip) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    std::string out;
    // Frame 0 is StackLines itself, hence the + 1. The Panic constructor passes 2, so a trace from
    // ThrowPanic starts at frame 3, its caller, provided none of these calls is inlined.
    for (int i = skip + 1; i < n; ++i) {
        Dl_info info{};
        std::string name = "??";
        if (dladdr(frames[i], &info) && info.dli_sname) {
            int status = 0;
            // The demangled name is allocated with malloc, so it is copied into name before being
            // freed.
            char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            name = status == 0 && dem ? dem : info.dli_sname;
            std::free(dem);
        } else if (info.dli_fname) {
            name = info.dli_fname;
        }
        char addr[32];
        std::snprintf(addr, sizeof addr, "0x%lx", reinterpret_cast<unsigned long>(frames[i]));
        out += name + ":0 (" + addr + ")\n";
    }
    return out;
}

Panic::Panic(const std::string& value) : std::runtime_error(value), stack_(StackLines(2)) {}

void ThrowPanic(const std::string& value) { throw Panic(value); }

std::string PanicTrace(std::string_view value) { return std::string(value) + "\n" + StackLines(1); }

std::string PanicTrace(const std::exception& e) {
    if (auto* p = dynamic_cast<const Panic*>(&e)) return std::string(p->what()) + "\n" + p->Stack();
    return std::string(e.what()) + "\n" + StackLines(1);
}

std::string CurrentPanicTrace() {
    auto ep = std::current_exception();
    if (!ep) return PanicTrace(std::string_view("unknown failure"));
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return PanicTrace(e);
    } catch (...) {
        return PanicTrace(std::string_view("unknown failure"));
    }
}

}  // namespace pl
