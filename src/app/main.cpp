/*
 * Hands the command line and default_self_check to run_program, whose result becomes the exit
 * code.
 */
#include "self_check/self_check.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) { return velgora::run_program(argc, argv, velgora::default_self_check); }
