#pragma once
// The choice of the transmit scheduler and of the API scheduler: three queues by priority, taken
// one item at a time with weights that age in favour of the queues that wait. Each scheduler
// keeps its own queues, locks, weights and log texts; the rule and the pacing of its passes are
// here once.

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "libLinker/common/timing.h"

namespace zorvel {

// The starting weights; a served queue returns to its own.
constexpr int32_t kHighWeight = 10;
constexpr int32_t kMiddleWeight = 5;
constexpr int32_t kLowWeight = 1;

template <class Item>
bool isEmpty(const std::deque<Item>& items, std::mutex& lock) {
    std::lock_guard<std::mutex> guard(lock);
    return items.empty();
}

// One of a scheduler's queues, with the lock that guards it and the line logged when it is
// served.
template <class Item>
struct WeightedQueue {
    std::deque<Item>& items;
    std::mutex& lock;
    const char* servedText;
    int32_t& weight;

    bool empty() const { return isEmpty(items, lock); }
    Item takeFirst() {
        std::lock_guard<std::mutex> guard(lock);
        if (items.empty()) return Item{};
        Item item = std::move(items.front());
        items.pop_front();
        return item;
    }
};

// Takes the next item (a default Item when every queue is empty) and ages the weights:
// High when its queue waits and H >= M and H >= L, then H = 10, M and L age by 1 if they wait;
// otherwise Middle when its queue waits and (Low is empty, or M >= H and M >= L), then H ages by
// 5, M = 5, L by 1; otherwise Low, then H ages by 5, M by 1, L = 1. The weights of queues that
// clear() emptied may stay above H: when only the high queue waits it is served whatever they
// say, or it would never be served again. log(servedText) names the queue served.
template <class Item, class Log>
Item takeByWeight(WeightedQueue<Item> high, WeightedQueue<Item> middle, WeightedQueue<Item> low,
                  Log&& log) {
    const bool h = !high.empty();
    const bool m = !middle.empty();
    const bool l = !low.empty();
    const bool highWins = high.weight >= middle.weight && high.weight >= low.weight;
    if (h && (highWins || (!m && !l))) {
        log(high.servedText);
        high.weight = kHighWeight;
        if (m) middle.weight += 1;
        if (l) low.weight += 1;
        return high.takeFirst();
    }
    if (m && (!l || (middle.weight >= high.weight && middle.weight >= low.weight))) {
        log(middle.servedText);
        if (h) high.weight += 5;
        middle.weight = kMiddleWeight;
        if (l) low.weight += 1;
        return middle.takeFirst();
    }
    if (l) {
        log(low.servedText);
        if (h) high.weight += 5;
        if (m) middle.weight += 1;
        low.weight = kLowWeight;
        return low.takeFirst();
    }
    return Item{};
}

// Runs a scheduler's passes under its (recursive) lock: log("process()") before each, pass()
// returns true when the step is settled (something in flight, or nothing left to take);
// otherwise the next pass follows 1 ms later. Ends with one log("process done") per pass.
template <class Log, class Pass>
void runPasses(Log&& log, Pass&& pass) {
    int passes = 0;
    for (;;) {
        ++passes;
        log("process()");
        if (pass()) break;
        timing::sleepMs(1);
    }
    for (int i = 0; i < passes; ++i) log("process done");
}

}  // namespace zorvel
