/*
 * Hands the arguments to Main and exits with its result.
 */
#include "commands.hpp"

int main(int argc, char** argv) { return kestrun::agentcmd::Main(argc, argv); }
