/*
 * Hands the arguments to run_main and returns its exit status.
 */
#include "command_line.hpp"

int main(int argc, char** argv) { return run_main(argc, argv); }
