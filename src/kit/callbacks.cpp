// All callback slots from one struct with a member per slot.
#include <kestrum/kit.h>
#include <kestrum/stack.h>

#include <cstddef>
#include <cstring>

namespace {

// Member offsets in slot order; every member is one function pointer.
#define KIT_SLOT(member) offsetof(stack_callbacks_t, member)
// Installs an application's callbacks by copying a struct with one named member per event into the
// stack's array, which is indexed by slot number. This table links the two: entry i is the byte
// offset of the member for slot i. Compile-time checks hold the table to the struct's layout, so
// the copy at run time needs only these offsets and the size the caller states.
constexpr std::size_t slot_offsets[STACK_CALLBACK_COUNT] = {
    KIT_SLOT(send_message),         KIT_SLOT(ic_kill_transaction),  KIT_SLOT(ic_invite_sent),
    KIT_SLOT(ic_invite_resent),     KIT_SLOT(ic_ack_sent),          KIT_SLOT(ic_ack_resent),
    KIT_SLOT(ic_1xx_received),      KIT_SLOT(ic_2xx_received),      KIT_SLOT(ic_spare_8),
    KIT_SLOT(ic_3xx_received),      KIT_SLOT(ic_4xx_received),      KIT_SLOT(ic_5xx_received),
    KIT_SLOT(ic_6xx_received),      KIT_SLOT(ic_3456xx_repeated),   KIT_SLOT(ic_transport_error),
    KIT_SLOT(is_kill_transaction),  KIT_SLOT(is_invite_received),   KIT_SLOT(is_invite_repeated),
    KIT_SLOT(is_ack_received),      KIT_SLOT(is_ack_repeated),      KIT_SLOT(is_1xx_sent),
    KIT_SLOT(is_2xx_sent),          KIT_SLOT(is_2xx_resent),        KIT_SLOT(is_3xx_sent),
    KIT_SLOT(is_4xx_sent),          KIT_SLOT(is_5xx_sent),          KIT_SLOT(is_6xx_sent),
    KIT_SLOT(is_3456xx_resent),     KIT_SLOT(is_transport_error),   KIT_SLOT(nc_kill_transaction),
    KIT_SLOT(nc_register_sent),     KIT_SLOT(nc_bye_sent),          KIT_SLOT(nc_options_sent),
    KIT_SLOT(nc_info_sent),         KIT_SLOT(nc_cancel_sent),       KIT_SLOT(nc_notify_sent),
    KIT_SLOT(nc_subscribe_sent),    KIT_SLOT(nc_other_request_sent), KIT_SLOT(nc_request_resent),
    KIT_SLOT(nc_1xx_received),      KIT_SLOT(nc_2xx_received),      KIT_SLOT(nc_spare_41),
    KIT_SLOT(nc_3xx_received),      KIT_SLOT(nc_4xx_received),      KIT_SLOT(nc_5xx_received),
    KIT_SLOT(nc_6xx_received),      KIT_SLOT(nc_spare_46),          KIT_SLOT(nc_transport_error),
    KIT_SLOT(ns_kill_transaction),  KIT_SLOT(ns_register_received), KIT_SLOT(ns_bye_received),
    KIT_SLOT(ns_options_received),  KIT_SLOT(ns_info_received),     KIT_SLOT(ns_cancel_received),
    KIT_SLOT(ns_notify_received),   KIT_SLOT(ns_subscribe_received), KIT_SLOT(ns_other_request_received),
    KIT_SLOT(ns_request_repeated),  KIT_SLOT(ns_1xx_sent),          KIT_SLOT(ns_2xx_sent),
    KIT_SLOT(ns_2xx_resent),        KIT_SLOT(ns_3xx_sent),          KIT_SLOT(ns_4xx_sent),
    KIT_SLOT(ns_5xx_sent),          KIT_SLOT(ns_6xx_sent),          KIT_SLOT(ns_3456xx_resent),
    KIT_SLOT(ns_transport_error),
};
#undef KIT_SLOT

// The members follow each other in slot order, one pointer each, with nothing between them.
constexpr bool in_slot_order() {
    // If slot 0 were at offset 8 with 8-byte pointers, slot 3 would have to be at 8 + 3 * 8 = 32.
    // Two swapped entries fail this, and so does an entry left off the end of the table, since it
    // would be zero.
    for (int i = 0; i < STACK_CALLBACK_COUNT; ++i)
        if (slot_offsets[i] != slot_offsets[0] + static_cast<std::size_t>(i) * sizeof(kestrum_callback_t))
            return false;
    return true;
}
static_assert(in_slot_order(), "stack_callbacks_t members are the slots in order");
// No padding follows the last member, so the largest size accepted below ends exactly with the
// last slot.
static_assert(sizeof(stack_callbacks_t) == slot_offsets[STACK_CALLBACK_COUNT - 1] + sizeof(kestrum_callback_t));
static_assert(sizeof(cb_send_message_t) == sizeof(kestrum_callback_t) &&
              sizeof(cb_message_t) == sizeof(kestrum_callback_t) &&
              sizeof(cb_kill_transaction_t) == sizeof(kestrum_callback_t) &&
              sizeof(cb_transport_error_t) == sizeof(kestrum_callback_t));

}  // namespace

extern "C" {

int stack_set_callbacks(sip_stack_t *stack, const stack_callbacks_t *callbacks) {
    if (stack == nullptr || callbacks == nullptr) return -1;
    const std::size_t size = callbacks->size;
    // The size must cover at least slot 0 and may not exceed the struct known here. A refusal
    // comes before any slot is written, so the callbacks already set stay.
    if (size < slot_offsets[0] + sizeof(kestrum_callback_t) || size > sizeof(stack_callbacks_t)) return -1;
    const auto *bytes = reinterpret_cast<const unsigned char *>(callbacks);
    // Each call replaces the whole set: a member that is null or lies beyond the size clears its
    // slot.
    for (int slot = 0; slot < STACK_CALLBACK_COUNT; ++slot) {
        kestrum_callback_t fn = nullptr;
        // A member counts only when it lies wholly within the size. With slot 0 at 8 and 8-byte
        // pointers, size 30 takes slots 0 and 1 (ending at 16 and 24) and leaves slot 2 (ending at
        // 32) null. Copying bytes lets members of different function pointer types share one loop.
        if (slot_offsets[slot] + sizeof fn <= size) std::memcpy(&fn, bytes + slot_offsets[slot], sizeof fn);
        stack->callbacks[slot] = fn;
    }
    return 0;
}

}  // extern "C"
