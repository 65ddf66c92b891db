// quintrel: hands one request from standard input to the tool service.
#include "relay.hpp"

int main() { return quintrel::relay_program_main(); }
