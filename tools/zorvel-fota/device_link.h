#pragma once
// One command's use of a device: checks the path, opens the link in the library's calling order,
// waits for the product-category query that opening starts, and waits for later results while
// watching the overall timeout, Ctrl-C and failure reports.

#include <optional>
#include <string>
#include <variant>

#include "failure.h"
#include "library_event.h"
#include "tool_options.h"
#include "update_lock.h"

namespace zfota {

class Console;

class DeviceLink {
  public:
    DeviceLink(const CommonOptions& options, Console& console);
    ~DeviceLink();

    // The target: --target, else the model of a simulated path, else a headset.
    Target target() const { return mTarget; }
    const std::string& path() const { return mPath; }
    int productCategory() const { return mProductCategory; }
    const std::string& productName() const { return mProductName; }

    // Opens the device; a failure names the path and what to check. Once the product category
    // has answered, a --target that does not fit the product is refused before anything else is
    // sent (for an update also a pair taken for a single device, and the reverse).
    std::optional<Failure> open();
    // The next open() is for an update or a commit.
    void setUpdating() { mUpdating = true; }
    // The next open() takes the device's exclusive update lock for `command` (update, commit,
    // program-partition): a device that another process updates is refused, naming it.
    void setExclusive(const std::string& command) { mExclusiveCommand = command; }
    // The target that fits a product category, or nothing for a product the library does not
    // know.
    static std::optional<Target> targetOfCategory(int category);
    static std::string targetDescription(Target t);
    // Selects the target for the update controls and registers the update-result callback.
    void selectTarget();

    // Waits for the API result with `code`, passing over notifications; `what` names the query
    // in failure messages ("the battery query").
    std::variant<LibraryEvent, Failure> waitApiResult(int code, const std::string& what);

    // The next event for an operation described by `doing`; turns Ctrl-C, the overall timeout
    // and an idle library (nothing at all for `idleSeconds`) into failures after abandoning the
    // work. Reports are echoed as JSON events.
    std::variant<LibraryEvent, Failure> nextEvent(const std::string& doing, bool resumable,
                                                  int64_t untilMs = 0);
    // Abandons the library's work and closes the link (Ctrl-C, timeout, failure).
    void abandon();
    void close();

    static std::string productCategoryName(int category);

  private:
    void emitEvent(const LibraryEvent& e);
    std::optional<Failure> checkTarget();
    std::optional<Failure> takeUpdateLock(const std::string& identity);
    // A system device by its serial number (read at the open), else its path.
    std::optional<Failure> lockAfterOpen();

    const CommonOptions& mOptions;
    Console& mConsole;
    Target mTarget = Target::Headset;
    std::string mPath;
    int mProductCategory = -1;
    std::string mProductName;
    double mIdleSeconds = 90;
    bool mUpdating = false;
    std::string mExclusiveCommand;
    UpdateLock mLock;
};

// A human-readable text of a library status value.
std::string statusText(int status);

}  // namespace zfota
