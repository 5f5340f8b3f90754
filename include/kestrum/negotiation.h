/* Kestrum — negotiation declarations (being written). */
#ifndef KESTRUM_NEGOTIATION_H
#define KESTRUM_NEGOTIATION_H
#endif
