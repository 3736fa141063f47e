#pragma once
#include "core/error.h"

namespace quillora {

// An export file that could not be made; what() is the sentence the user sees.
class ExportError : public Error {
public:
    using Error::Error;
};

}  // namespace quillora
