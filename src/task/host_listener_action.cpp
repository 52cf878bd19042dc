/*
 * Forwards host events to the owning control: a packet goes to handleHostPacket, whose return
 * value passes back unchanged, and a lost link goes to handleHostDisconnected. The other state
 * events are only logged.
 */
#include "task/host_listener_action.h"

#include "libLinker/log/log_enqueue_holder.h"
#include "task/zorvel_common_control.h"

bool HostDataListenerAction::onHostPacketReceived(const std::vector<uint8_t>& packet) {
    return mControl->handleHostPacket(packet);
}

// Takes no action; unanswered commands are watched by the control's own response timer.
void HostDataListenerAction::onHostScheduleTimeout(ITxScheduledData*) {}

HostStateListenerAction::HostStateListenerAction(ZorvelCommonControl* control)
    : mControl(control) {}

void HostStateListenerAction::log(const char* message) const {
    LogEnqueueHolder::instance()->log(mName, message);
}

void HostStateListenerAction::onHostConnected() { log("onHostConnected"); }

void HostStateListenerAction::onHostDisconnected() { mControl->handleHostDisconnected(); }

void HostStateListenerAction::onHostWaitingConnectable() { log("onHostWaitingConnectable"); }

void HostStateListenerAction::onHostInitialized() { log("onHostInitialized"); }

void HostStateListenerAction::onHostError() { log("onHostError"); }
