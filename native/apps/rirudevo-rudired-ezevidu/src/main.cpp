// rirudevo-rudired-ezevidu: the privileged service program.
#include "service.hpp"

int main() { return service::service_program_main(); }
