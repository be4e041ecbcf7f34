/*
 * Hands the command line to run_shell unchanged.
 */
#include "shell/shell_app.hpp"

int main(int argc, char** argv) { kestrin::run_shell(argc, argv); }
