/* Kestrum — transaction declarations (being written). */
#ifndef KESTRUM_TRANSACTION_H
#define KESTRUM_TRANSACTION_H
#endif
