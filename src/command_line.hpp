#pragma once
// The command line: reads the command and its options into an argument record, checks it, runs
// the command and turns the outcome into messages and the exit status.

// Returns 0 when the command ran to its end, 1 after any message on standard error.
int run_main(int argc, char** argv);
