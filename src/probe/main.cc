// vitalsprobe: asks the service manager and the process table about the
// three daemons and writes the health file. No arguments, no log file.
#include "probe/program.h"

int main() { return dashboardhealth::RunProbe(); }
