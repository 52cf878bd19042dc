#include "race/race_context.h"

#include <atomic>

namespace {
const RaceContext kDefaults;
std::atomic<const RaceContext*> gSource{nullptr};
}  // namespace

namespace race {

const RaceContext& context() {
    const RaceContext* source = gSource.load(std::memory_order_acquire);
    return source ? *source : kDefaults;
}

void installContext(const RaceContext* source) { gSource.store(source, std::memory_order_release); }

}  // namespace race
