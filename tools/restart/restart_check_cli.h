// The simulator's --restart-check front end.
#ifndef NUBRA_RESTART_CHECK_CLI_H
#define NUBRA_RESTART_CHECK_CLI_H

// Whether the command line asks for the restart check (names
// --restart-check before any "--").
bool wants_restart_check(int argc, char** argv);

// Reads the restart check's options, runs it and prints the report.
// Returns the process's exit status: 0 when every run passed, 1 when any
// failed or did not run, 2 for a bad command line or a check that could not
// be done.
int restart_check_main(int argc, char** argv);

#endif
