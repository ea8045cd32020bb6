/* A host linked against the installed library, the ordinary way. */
#include <kiv_ipc.h>
#include <stdio.h>

int main(void) {
  char buffer[8] = {0};
  int failures = 0;
  /* "caf" and a lone 0xff byte come out as "caf" and U+FFFD; -1 sign-extended. */
  failures += kiv_ipc_send("caf\xff", buffer, -1) != 0;
  failures += kiv_ipc_recv("consumer", buffer, sizeof buffer, -5) != 0;
  failures += kiv_ipc_send(NULL, buffer, 3) != -1;
  failures += kiv_ipc_recv("consumer", NULL, 0, 7) != -1;
  if (failures != 0) fprintf(stderr, "consumer: %d unexpected results\n", failures);
  return failures;
}
