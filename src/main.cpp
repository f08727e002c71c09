// The console program: the long-running service, or one maintenance command when started
// with arguments.
#include <cstdio>

#include "core/logging/logging.h"

int main(int argc, char** argv) {
    pl::logging::Init();
    std::puts("palisor: start-up is not built yet");
    return 0;
}
