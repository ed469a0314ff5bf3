// Tarvex Didoza desktop: the program entry. Reads no arguments of its own.
#include "app/startup.hpp"

int main() { tarvex::app::run_program(); }
