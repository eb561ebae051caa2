// A stand-in for the proxy lookup helper that answers every request with
// what it was handed: one answer per descriptor it holds ("fd 0" ...), its
// blocked and ignored signals ("SigBlk ...", "SigIgn ..." as
// /proc/self/status shows them) and its environment ("env NAME=value").
// With FAKE_HELPER_GROW set it instead grows by 16 MiB every 10 ms (up to
// 1 GiB) and never answers, as a PAC script that allocates without end.
#include "proxy_helper_protocol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> report()
{
    std::vector<std::string> answers;
    DIR *folder = opendir("/proc/self/fd");
    const int own = folder ? dirfd(folder) : -1;
    while (dirent *entry = folder ? readdir(folder) : nullptr) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            answers.push_back(std::string("fd ") + entry->d_name);
        }
    }
    if (folder) {
        closedir(folder);
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
            answers.push_back(line.substr(0, 6) + " " +
                              line.substr(line.find_first_not_of(" \t", 7)));
        }
    }
    for (char **variable = environ; *variable; ++variable) {
        answers.push_back(std::string("env ") + *variable);
    }
    return answers;
}

} // namespace

int main()
{
    std::string request;
    while (std::getline(std::cin, request)) {
        if (std::getenv("FAKE_HELPER_GROW")) {
            std::vector<char *> blocks;
            // Up to 1 GiB, then it waits to be stopped.
            while (true) {
                constexpr std::size_t block = std::size_t{16} * 1024 * 1024;
                if (blocks.size() < 64) {
                    auto *memory = static_cast<char *>(std::malloc(block));
                    if (memory) {
                        std::memset(memory, 1, block);
                        blocks.push_back(memory);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::cout << proxy_helper_protocol::answer_line(report()) << std::flush;
    }
    return 0;
}
