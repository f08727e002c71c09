// The engine stand-in as a program, for `make run` and for tests that need it in another process.
//   palisor_engine_standin [--socket PATH] [--record FILE] [--fixtures DIR] [--url-file FILE]
//                          [--drop-list FILE]   (the blocked addresses, as palisor_statseed writes them)
// Prints its URL (the value for PALISOR_ENGINE_URL) on the first line of standard output and runs
// until SIGINT or SIGTERM. Without --socket it serves the IP-filter socket under PALISOR_ROOT.
#include <signal.h>

#include <cstdio>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "standins/engine_standin.h"

int main(int argc, char** argv) {
    pl::standins::EngineStandin::Options opt;
    opt.socket_path = pl::common::HostPath("/www/palisor/nginx/conf.d/ip_filter.sock");
    std::string url_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--socket") opt.socket_path = value;
        else if (flag == "--record") opt.record_file = value;
        else if (flag == "--fixtures") opt.fixtures_dir = value;
        else if (flag == "--drop-list") opt.drop_list = value;
        else if (flag == "--url-file") url_file = value;
        else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the serving threads inherit the mask

    pl::standins::EngineStandin standin(opt);
    const std::string url = standin.Url();
    if (!url_file.empty()) (void)pl::common::WriteFileAtomic(url_file, url + "\n", 0644);
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
