/* SPDX-License-Identifier: Apache-2.0 */
/* Commands per second to the first token the library finds: SKF_GenRandom of 16 bytes (one
 * token command, a vendor SCSI send and receive) in a loop.
 * Usage: guest_bench COUNT LABEL */
#include "guest_common.h"

#include <time.h>

int main(int argc, char** argv) {
  guest_program = "bench";
  if (argc != 3) {
    fprintf(stderr, "usage: guest_bench COUNT LABEL\n");
    return 2;
  }
  const long count = atol(argv[1]);
  char name[64];
  guest_first_token(name, sizeof name);
  DEVHANDLE dev = NULL;
  CHECK_OK(SKF_ConnectDev(name, &dev));
  unsigned char random[16];
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) {
    ULONG r = SKF_GenRandom(dev, random, sizeof random);
    if (r != SAR_OK) guest_fail("SKF_GenRandom", r);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds =
      (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("bench: %s: %ld commands in %.3f s: %.1f commands/s\n", argv[2], count, seconds,
         (double)count / seconds);
  SKF_DisConnectDev(dev);
  return 0;
}
