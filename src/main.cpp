/*
 * Hands the process to launcher::run, which assembles and runs the application.
 */
#include "run.hpp"

int main() { launcher::run(); }
