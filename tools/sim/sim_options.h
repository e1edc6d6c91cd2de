// The command line of nubra_client_sim: its usage text, and its options
// turned into the configuration of a run and the front end's settings.
#ifndef NUBRA_SIM_OPTIONS_H
#define NUBRA_SIM_OPTIONS_H

#include "client_sim.h"

#include <string>

// What --help prints; the actions of --at are listed from their table.
std::string sim_usage();

struct SimOptions {
    SimConfig cfg;          // the run: job directory, options, wrapper arguments
    bool help = false;      // --help or -h: print sim_usage() and nothing else
    bool check = false;     // --check: read the job, run nothing
    bool quiet = false;     // --quiet: no progress lines
    std::string json_path;  // --json FILE; empty: none
    std::string plot_path;  // --plot FILE.svg; empty: none
};

// Reads argv[1..argc-1] into out, in their order; the words after "--" are
// the wrapper's arguments. Stops at --help or -h with out.help set.
// Returns "" when they are sound (or ask for help), else the reason in one
// line: an option without its value, a bad --at value, an unknown option,
// more than one job directory or none.
std::string parse_sim_options(int argc, char** argv, SimOptions& out);

#endif
