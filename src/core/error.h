#pragma once
#include <stdexcept>
#include <string>

namespace quillora {

// Base of every error the system reports: what() is the complete sentence the user sees.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
};

}  // namespace quillora
