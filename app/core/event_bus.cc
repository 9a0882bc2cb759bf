/*
 * Finds the bus an event name belongs to when only the name and id are known. The payload type is
 * part of the bus's type, so the choice cannot be made from the string alone; the lists below
 * repeat the grouping of the event names in the header. A name missing here cannot be unsubscribed
 * this way.
 */
#include "app/core/event_bus.h"

#include <string_view>

namespace {

template <typename Bus>
bool RemoveIfListed(const EventSubscription& s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    // Compares the text. True means the name is listed, even if the id was already gone.
    if (n == s.name) {
      Bus::getInstance().removeEvent(s.name, s.id);
      return true;
    }
  }
  return false;
}

}  // namespace

// The first list that holds the name ends the search: EVENT_UPDATE_CONFIG fails on EventBus<> and
// is removed on EventBus<int>.
bool removeEventSubscription(const EventSubscription& s) {
  return RemoveIfListed<EventBus<>>(s, {EVENT_APP_EXIT, EVENT_CLOSE_SELECTED_PAD, EVENT_CREATE_MACHINE,
                                        EVENT_EXIT_LOGIN, EVENT_REFRESH_AUTHORIZATION_MANAGEMENT,
                                        EVENT_REQ_PADINFOLIST, EVENT_SELECT_ITEM, EVENT_STOP_SYNC,
                                        EVENT_SWITCH_ACCOUNTS, EVENT_UPDATE_GROUP_LIST}) ||
         RemoveIfListed<EventBus<int>>(s, {EVENT_CLOSE_SYNC, EVENT_EXPAND_SPACE, EVENT_FILTER_PHONE_LIST,
                                           EVENT_MACRO_END_UPDATE, EVENT_MACRO_START_UPDATE,
                                           EVENT_TASK_DETAILS, EVENT_UPDATE_CONFIG}) ||
         RemoveIfListed<EventBus<std::string>>(s, {EVENT_BIG_CUSTOMER}) ||
         RemoveIfListed<EventBus<std::wstring>>(s, {EVENT_CLIPBOARD_ADD, EVENT_NETWORK_ERROR, EVENT_NETWORK_RECOVERED,
                                                    EVENT_TOKEN_EXPIRE}) ||
         RemoveIfListed<EventBus<int, std::wstring, int>>(s, {EVENT_UPLOAD_UPDATE}) ||
         RemoveIfListed<EventBus<int, int, int>>(s, {EVENT_RENEW_MACHINE, EVENT_UPDATE_MACHINE});
}
