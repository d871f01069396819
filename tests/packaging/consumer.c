/* SPDX-License-Identifier: Apache-2.0 */
/* A program built against an installed kavu-skf only (pkg-config, the CMake package or the
 * Windows ZIP): checks the header's version and a message of the library, and with a serial
 * number given, finds that token, connects to it and reads its device information.
 *   consumer VERSION [SERIAL LABEL]
 * Exit status 0 when every check passes. */
#include <skf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

/* The fixed-width text fields of DEVINFO are padded with NULs. */
static int field_is(const CHAR* field, size_t width, const char* text) {
  size_t n = strlen(text);
  return n <= width && memcmp(field, text, n) == 0 && (n == width || field[n] == 0);
}

static void token_calls(const char* serial, const char* label) {
  ULONG size = 0;
  ULONG rc = SKF_EnumDev(TRUE, NULL, &size);
  char* list;
  DEVHANDLE device = NULL;
  DEVINFO info;

  check(rc == SAR_OK && size > 1, "SKF_EnumDev gives the size of a name list");
  if (rc != SAR_OK || size <= 1) return;
  list = calloc(size, 1);
  if (list == NULL) return;
  rc = SKF_EnumDev(TRUE, list, &size);
  check(rc == SAR_OK, "SKF_EnumDev lists the tokens");
  printf("first token: %s\n", list);
  rc = SKF_ConnectDev(list, &device);
  check(rc == SAR_OK && device != NULL, "SKF_ConnectDev connects to the first token");
  if (rc == SAR_OK) {
    memset(&info, 0, sizeof info);
    rc = SKF_GetDevInfo(device, &info);
    check(rc == SAR_OK, "SKF_GetDevInfo answers");
    check(field_is(info.SerialNumber, sizeof info.SerialNumber, serial), "serial number");
    check(field_is(info.Label, sizeof info.Label, label), "label");
    check(SKF_DisConnectDev(device) == SAR_OK, "SKF_DisConnectDev");
  }
  free(list);
}

int main(int argc, char** argv) {
  /* "命令成功!" in GBK. */
  static const unsigned char ok_text[] = {0xC3, 0xFC, 0xC1, 0xEE, 0xB3,
                                          0xC9, 0xB9, 0xA6, 0x21, 0x00};
  char text[64];

  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: consumer VERSION [SERIAL LABEL]\n");
    return 2;
  }
  check(strcmp(KAVU_SKF_VERSION_STRING, argv[1]) == 0, "KAVU_SKF_VERSION_STRING is the release");
  snprintf(text, sizeof text, "%d.%d.%d", KAVU_SKF_VERSION_MAJOR, KAVU_SKF_VERSION_MINOR,
           KAVU_SKF_VERSION_PATCH);
  check(strcmp(text, KAVU_SKF_VERSION_STRING) == 0, "the version numbers make the string");
  memset(text, 0, sizeof text);
  check(KAVU_GetErrorString(SAR_OK, text) == SAR_OK, "KAVU_GetErrorString answers");
  check(memcmp(text, ok_text, sizeof ok_text) == 0, "the message of SAR_OK");
  if (argc == 4) token_calls(argv[2], argv[3]);
  if (failures == 0) printf("consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
