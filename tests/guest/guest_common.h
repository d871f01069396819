// SPDX-License-Identifier: Apache-2.0
/* What the guest programs share: a check that reports the call and its result and ends the
 * program on failure, and the name of the first token the library finds. */
#ifndef KAVU_GUEST_COMMON_H
#define KAVU_GUEST_COMMON_H

#include "skf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* guest_program = "guest";

static void guest_fail(const char* what, unsigned long result) {
  printf("%s: FAIL: %s (0x%08lX)\n", guest_program, what, result);
  fflush(stdout);
  exit(1);
}

/* The call must give `expected`. */
#define EXPECT_RESULT(call, expected)                                                              \
  do {                                                                                             \
    ULONG guest_r = (call);                                                                        \
    if (guest_r != (ULONG)(expected)) guest_fail(#call, guest_r);                                  \
    printf("%s: ok: %s\n", guest_program, #call);                                                  \
  } while (0)
#define CHECK_OK(call) EXPECT_RESULT(call, SAR_OK)

#define CHECK_TRUE(cond, what)                                                                     \
  do {                                                                                             \
    if (!(cond)) guest_fail(what, 0);                                                              \
    printf("%s: ok: %s\n", guest_program, what);                                                   \
  } while (0)

/* The name of the token with index 0 of the library's scan (the first SKF_EnumDev lists). */
static void guest_first_token(char* name, size_t size) {
  char list[400] = {0};
  ULONG length = sizeof list;
  CHECK_OK(SKF_EnumDev(TRUE, list, &length));
  if (strlen(list) >= size) guest_fail("token name too long", 0);
  strcpy(name, list);
}

#endif
