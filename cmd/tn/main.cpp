/*
 * Passes the command line to the CLI and exits with its status.
 */
#include "internal/cli/root.hpp"

int main(int argc, char** argv) { return tn::cli::Execute(argc, argv); }
