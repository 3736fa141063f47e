#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::bench {

// Command-line words after the subcommand: positionals and "--flag value" pairs
// (a flag followed by another flag or nothing is a switch).
class Args {
public:
    explicit Args(const std::vector<std::string>& words);
    const std::vector<std::string>& positional() const { return positional_; }
    std::optional<std::string> value(const std::string& flag) const;
    std::string value(const std::string& flag, const std::string& fallback) const;
    long long number(const std::string& flag, long long fallback) const;
    double real(const std::string& flag, double fallback) const;
    bool has(const std::string& flag) const;

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::optional<std::string>> flags_;
};

using Command = std::function<int(const Args&)>;

// Each subcommand's source file registers itself with a static Registrar.
struct Registrar {
    Registrar(const std::string& name, const std::string& usage, Command command);
};

}  // namespace quillora::bench
