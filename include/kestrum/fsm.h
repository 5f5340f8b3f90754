/* Kestrum — fsm declarations (being written). */
#ifndef KESTRUM_FSM_H
#define KESTRUM_FSM_H
#endif
