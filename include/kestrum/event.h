/* Kestrum — event declarations (being written). */
#ifndef KESTRUM_EVENT_H
#define KESTRUM_EVENT_H
#endif
