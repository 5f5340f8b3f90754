/* Kestrum — dialog declarations (being written). */
#ifndef KESTRUM_DIALOG_H
#define KESTRUM_DIALOG_H
#endif
