// The modes of kestrum-ua. Each runs between global_init/media_setup and their release (main.cpp).
#pragma once

#include "cli.h"

namespace kua {

// Two agents in one process talking over loopback UDP; 0 when every step succeeded.
int run_demo(const Options &o);
// The user agent server until SIGINT/SIGTERM (or --max-seconds); 0 on a clean stop.
int run_serve(const Options &o);
// call / options / register: 0 success, 1 failure response, 2 timeout or transport error.
int run_client(const Options &o);

}  // namespace kua
