/* A host linked against the installed library, the ordinary way. */
#include <kiv_ipc.h>
#include <stdio.h>

int main(void) {
  char buffer[4] = {0};
  int failures = 0;
  failures += kiv_ipc_send("caf\xff", buffer, -1) != 0;
  failures += kiv_ipc_recv("debian", buffer, sizeof buffer, -5) != 0;
  failures += kiv_ipc_send(NULL, buffer, 1) != -1;
  failures += kiv_ipc_recv("debian", NULL, 0, 1) != -1;
  if (failures != 0) fprintf(stderr, "host: %d unexpected results\n", failures);
  return failures;
}
