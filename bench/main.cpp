// quillora-bench: benchmarks run on demand; each prints one JSON object per line on stdout.
#include <cstdio>
#include <exception>
#include <iostream>

#include "command.h"

namespace quillora::bench {
namespace {

// Static Registrar objects fill a map from name to usage and function before main runs; main looks
// up the first word, parses the rest into Args and returns the function's own exit code. A missing
// or unknown name lists the usages in name order and gives 2, a help request gives 0, and an
// escaped exception gives 1.
struct Entry {
    std::string usage;
    Command command;
};

std::map<std::string, Entry>& registry() {
    // Created on first use, because registrars in other source files may run before this file's
    // own statics are initialized.
    static std::map<std::string, Entry> commands;
    return commands;
}

}  // namespace

Registrar::Registrar(const std::string& name, const std::string& usage, Command command) {
    registry()[name] = Entry{usage, std::move(command)};
}

Args::Args(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w.rfind("--", 0) == 0) {
            // "--offset -1.5" is a pair, while "--hits --repeat 3" leaves --hits a switch. A
            // switch placed right before a positional takes it as its value, so positionals belong
            // first. A repeated flag keeps its last value.
            if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
                flags_[w] = words[i + 1];
                ++i;
            } else {
                flags_[w] = std::nullopt;
            }
        } else {
            positional_.push_back(w);
        }
    }
}

std::optional<std::string> Args::value(const std::string& flag) const {
    auto it = flags_.find(flag);
    if (it == flags_.end()) return std::nullopt;
    // Empty for a switch as well as for an absent flag; has() tells the two apart.
    return it->second;
}

std::string Args::value(const std::string& flag, const std::string& fallback) const {
    return value(flag).value_or(fallback);
}

long long Args::number(const std::string& flag, long long fallback) const {
    auto v = value(flag);
    return v ? std::stoll(*v) : fallback;
}

double Args::real(const std::string& flag, double fallback) const {
    auto v = value(flag);
    return v ? std::stod(*v) : fallback;
}

bool Args::has(const std::string& flag) const { return flags_.count(flag) > 0; }

}  // namespace quillora::bench

int main(int argc, char** argv) {
    using namespace quillora::bench;
    if (argc < 2 || !registry().count(argv[1])) {
        std::cerr << "usage: quillora-bench <command> [options]\n";
        for (const auto& [name, entry] : registry()) std::cerr << "  " << entry.usage << "\n";
        return 2;
    }
    std::vector<std::string> words(argv + 2, argv + argc);
    // Asking how a benchmark is run must not run it (a recording, a library of thousands).
    for (const auto& w : words)
        if (w == "--help" || w == "-h") {
            std::cout << "usage: quillora-bench " << registry()[argv[1]].usage << "\n";
            return 0;
        }
    try {
        return registry()[argv[1]].command(Args(words));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
