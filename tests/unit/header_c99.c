/* SPDX-License-Identifier: Apache-2.0 */
/* A consumer of the public header, built as strict C99 and again as C++ against the shared
 * library: the header must compile alone in both languages, layout assertions included, and its
 * declarations must reach the exported definitions. */
#include "skf.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char text[64];
  static const unsigned char timeout[] = {0xB3, 0xAC, 0xCA, 0xB1, 0x21, 0x00};
  ULONG rc;

  memset(text, 0x7E, sizeof text);
  rc = KAVU_GetErrorString(SAR_TIMEOUTERR, text);
  check(rc == SAR_OK, "KAVU_GetErrorString returns SAR_OK");
  check(memcmp(text, timeout, sizeof timeout) == 0, "SAR_TIMEOUTERR text in GBK");
  check(text[sizeof timeout] == 0x7E, "buffer untouched behind the NUL");
  check(KV_OpenDev() == 0, "KV_OpenDev returns 0");

  if (failures == 0) printf("header consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
