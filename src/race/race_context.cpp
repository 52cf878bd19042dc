/*
 * Publishes one settings source to the commands through an atomic pointer; the release store pairs
 * with the acquire load, so readers see it fully built.
 */
#include "race/race_context.h"

#include <atomic>

namespace {
std::atomic<const RaceContext*> gSource{nullptr};  // constant-initialised: usable at any time
}  // namespace

namespace race {

const RaceContext& context() {
    static const RaceContext defaults;
    const RaceContext* source = gSource.load(std::memory_order_acquire);
    return source ? *source : defaults;
}

void installContext(const RaceContext* source) { gSource.store(source, std::memory_order_release); }

}  // namespace race
