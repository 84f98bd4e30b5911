// tavrik-scm: the supervisor program (supervisor.h).
#include "platform/service/supervisor.h"

int main(int argc, char** argv) { return tavrik::service::SupervisorMain(argc, argv); }
