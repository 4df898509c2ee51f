#include "lib.hpp"

int main() { launcher::run(); }
