#include "platform/http_exchange.h"

#include "core/lazy_library.h"

namespace quillora::http {
namespace {

// Found through the run path of the code that opens it: the application's model part's, or a test's.
constinit LazyLibrary module{kModule};

}  // namespace

void open() { module.load(); }

Outcome exchange(const Exchange& exchange, const std::stop_token& stop) {
    static const auto run = reinterpret_cast<ExchangeFunction>(module.resolve(kExchangeFunction));
    Outcome outcome;
    run(exchange, stop, outcome);
    return outcome;
}

}  // namespace quillora::http
