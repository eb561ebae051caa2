// A stand-in for the PAC evaluator that takes the script and answers every
// find with what it was handed, as one PAC string of "; "-separated entries:
// one per descriptor it holds ("fd 0" ...), its blocked and ignored signals
// ("SigBlk ...", "SigIgn ..." as /proc/self/status shows them) and its
// environment ("env NAME=value"). Given a script that says "grow", it
// instead grows by 16 MiB every 10 ms (up to 1 GiB) and never answers, as a
// PAC script that allocates without end.
#include "pac_evaluator_protocol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string report()
{
    std::vector<std::string> entries;
    DIR *folder = opendir("/proc/self/fd");
    const int own = folder ? dirfd(folder) : -1;
    while (dirent *entry = folder ? readdir(folder) : nullptr) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            entries.push_back(std::string("fd ") + entry->d_name);
        }
    }
    if (folder) {
        closedir(folder);
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
            entries.push_back(line.substr(0, 6) + " " +
                              line.substr(line.find_first_not_of(" \t", 7)));
        }
    }
    for (char **variable = environ; *variable; ++variable) {
        entries.push_back(std::string("env ") + *variable);
    }
    std::string joined;
    for (const std::string &entry : entries) {
        joined += (joined.empty() ? "" : "; ") + entry;
    }
    return joined;
}

[[noreturn]] void grow()
{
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

} // namespace

int main()
{
    std::string header;
    if (!std::getline(std::cin, header) || header.rfind("script ", 0) != 0) {
        return 1;
    }
    std::string script(std::strtoul(header.c_str() + 7, nullptr, 10), '\0');
    if (!std::cin.read(script.data(), static_cast<std::streamsize>(script.size()))) {
        return 1;
    }
    std::cout << "ok\n" << std::flush;
    std::string request;
    while (std::getline(std::cin, request)) {
        if (script.find("grow") != std::string::npos) {
            grow();
        }
        std::cout << pac_evaluator_protocol::line("ok", {report()}) << std::flush;
    }
    return 0;
}
