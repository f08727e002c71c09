// Runs a program and appends "<start ns> <end ns> <arguments>" to a log when it ends, the clock
// read first thing in main: benches put it in front of a stand-in to tell the stand-in's time
// from the caller's. Its own start (a static program) is all that is counted as the caller's.
//   TIMED_RUN_PROGRAM  the program to run with this program's arguments
//   TIMED_RUN_LOG      the log to append to
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const long long start = NowNs();
    const char* program = std::getenv("TIMED_RUN_PROGRAM");
    const char* log = std::getenv("TIMED_RUN_LOG");
    if (!program || !log) {
        std::fprintf(stderr, "timed_run: TIMED_RUN_PROGRAM and TIMED_RUN_LOG must be set\n");
        return 125;
    }
    argv[0] = const_cast<char*>(program);
    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, program, nullptr, nullptr, argv, environ); rc != 0) {
        std::fprintf(stderr, "timed_run: spawn %s: %s\n", program, std::strerror(rc));
        return 126;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        std::perror("timed_run: wait");
        return 126;
    }
    const long long end = NowNs();
    std::string line = std::to_string(start) + " " + std::to_string(end);
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
