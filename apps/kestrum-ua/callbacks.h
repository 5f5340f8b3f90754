// Connects a stack's notices to the agent that owns it (the stack's application pointer is its
// StackCtx).
#pragma once

#include <kestrum/proto2.h>

namespace kua {

// Sets every slot the agent listens to (stack_set_callbacks). 0, or -1.
int install_callbacks(sip_stack_t *stack);

}  // namespace kua
