/*
 * Passes the command line on and returns the resulting exit status.
 */
#include "lib/app/app.hpp"

int main(int argc, char** argv) { return morvane::run(argc, argv); }
