// The live progress of a simulated run on standard output. On a terminal
// one line is kept up to date and keys s, r, q and a send suspend, resume,
// quit and abort; otherwise a plain line is printed every 5 s and on every
// change. Restarts, trickle-ups and answered uploads get a line of their
// own. Nothing is shown when quiet.
#ifndef NUBRA_SIM_LIVE_DISPLAY_H
#define NUBRA_SIM_LIVE_DISPLAY_H

#include "client_sim.h"

// Before the run: looks whether standard output is a terminal and, unless
// quiet, reads keys from standard input without echo (restored at exit).
void live_display_start(bool quiet);
// The simulator's on_tick: reads the keys and shows the progress at t.
void live_display_show(ClientSim& sim, double t);
// After the run: gives the terminal back and ends the live line.
void live_display_end();

#endif
