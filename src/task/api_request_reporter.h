#pragma once
// How a control tells whoever queues API requests (the SDK's API scheduler) that the request it
// ran has ended. The SDK hands one reporter to every control it builds; a control built without
// one (a test, a control of its own) reports to nobody, as before initialize and after close_1.

#include <cstdint>
#include <memory>
#include <string>

// The queue of API requests of an open link.
class IApiRequestQueue {
  public:
    virtual ~IApiRequestQueue() = default;
    // The sequence number of the last request queued so far.
    virtual uint64_t lastSequence() = 0;
    // The request of the control with this key is done: the next one may start.
    virtual void unlockScheduler(const std::string& key) = 0;
    // Forgets the current request and those queued up to `lastSequence`.
    virtual void clearUpTo(uint64_t lastSequence) = 0;
};

class IApiRequestReporter {
  public:
    virtual ~IApiRequestReporter() = default;
    // The queue while a link is open, null before initialize and after close_1.
    virtual std::shared_ptr<IApiRequestQueue> apiRequestQueue() const = 0;
};
