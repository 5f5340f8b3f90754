/*
 * Kestrum — umbrella header of the stack library (kestrum-proto2). Including
 * it gives a C or C++ program the whole API of the three libraries.
 */
#ifndef KESTRUM_PROTO2_H
#define KESTRUM_PROTO2_H

#include <kestrum/comlib.h>
#include <kestrum/message.h>
#include <kestrum/sdp.h>

#include <kestrum/event.h>
#include <kestrum/stack.h>
#include <kestrum/transaction.h>
#include <kestrum/fsm.h>
#include <kestrum/dialog.h>
#include <kestrum/negotiation.h>
#include <kestrum/kit.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The operation exported under ordinal (as in the Windows DLL), or NULL for an unknown one. Not on Windows. */
#if !defined(_WIN32)
KESTRUM_PROTO2_API void *kestrum_ordinal_lookup(int ordinal);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_PROTO2_H */
