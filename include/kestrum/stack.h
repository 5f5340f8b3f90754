/* Kestrum — stack declarations (being written). */
#ifndef KESTRUM_STACK_H
#define KESTRUM_STACK_H
#endif
