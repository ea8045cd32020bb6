/* A host linked against the installed library, the ordinary way. */
#include <kiv_ipc.h>
#include <stdio.h>

int main(void) {
  char buffer[8];
  int failures = 0;
  failures += kiv_ipc_send("consumer", buffer, 3) != 0;
  failures += kiv_ipc_recv("consumer", buffer, sizeof buffer, 7) != 0;
  failures += kiv_ipc_send(NULL, buffer, 3) != -1;
  failures += kiv_ipc_recv("consumer", NULL, 0, 7) != -1;
  if (failures != 0) fprintf(stderr, "consumer: %d unexpected results\n", failures);
  return failures;
}
