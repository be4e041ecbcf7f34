#include "shell/shell_app.hpp"

int main(int argc, char** argv) { return kestrin::run_shell(argc, argv); }
