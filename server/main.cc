/*
 * Passes the command line to server_main, which runs the server.
 */
#include "server/startup.h"

int main(int argc, char** argv) { kestrune::server_main(argc, argv); }
