// The settings editor's reading of its options file: time and peak memory of parsing wide objects and long lists
// of numbers, each in a child process of its own so that one case's memory does not hide the next one's.
//
//   editor_reading [--members N,N,...] [--numbers-mib M]
//
// Prints rows of the figures table; no verdicts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "editor_options.h"

namespace {

std::string wideObject(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\":0,";
    return text + "\"Sliding\":2}";
}

std::string numberList(std::size_t bytes, std::string_view number) {
    std::string text = R"({"Extra":[)";
    text.reserve(bytes + 64);
    while (text.size() < bytes) (text += number) += ',';
    text += number;
    return text + "]}";
}

long peakKib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Parses the text that `make` builds, in a child, and prints one row with the time and the memory it took.
void measure(const std::string& what, const std::function<std::string()>& make) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string text = make();
        const long before = peakKib();
        const auto start = std::chrono::steady_clock::now();
        const Options options = parseOptionsText(text);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const long grown = peakKib() - before;
        std::printf("| editor_reading | %s (%.1f MiB) | %.3f s, peak memory +%.1f MiB (%.1f x the text) |\n",
                    what.c_str(), static_cast<double>(text.size()) / (1 << 20), took.count(),
                    static_cast<double>(grown) / 1024,
                    static_cast<double>(grown) * 1024 / static_cast<double>(text.size()));
        std::fflush(stdout);
        ::_exit(options.members.is_object() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("| editor_reading | %s | failed |\n", what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> members{100000, 300000, 3000000};
    std::size_t numbersMib = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--members") {
            members.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string count; std::getline(list, count, ',');) members.push_back(std::stoul(count));
        } else if (option == "--numbers-mib") {
            numbersMib = std::stoul(argv[i + 1]);
        }
    }
    for (const std::size_t count : members) {
        measure("object of " + std::to_string(count) + " members", [count] { return wideObject(count); });
    }
    if (numbersMib > 0) {
        const std::size_t bytes = numbersMib << 20;
        measure("numbers 1.5", [bytes] { return numberList(bytes, "1.5"); });
        measure("numbers 1.50, texts kept", [bytes] { return numberList(bytes, "1.50"); });
    }
    return 0;
}
