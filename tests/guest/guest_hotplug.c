/* SPDX-License-Identifier: Apache-2.0 */
/* Insertion and removal as the kernel sees them: with one token attached, unbinding its gadget
 * from the USB device controller makes SKF_WaitForDevEvent report the removal with the token's
 * name, calls on the removed token fail, and binding the gadget again reports the insertion.
 * Usage: guest_hotplug UDC-FILE UDC-NAME   (the gadget's configfs UDC attribute and the
 * controller to bind it to) */
#include "guest_common.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

struct Plug {
  const char* file;
  const char* value;
};

/* Writes the UDC attribute a second after the wait has started. */
static void* plug(void* arg) {
  const struct Plug* p = (const struct Plug*)arg;
  sleep(1);
  FILE* f = fopen(p->file, "w");
  if (f == NULL || fputs(p->value, f) < 0 || fclose(f) != 0) {
    printf("hotplug: FAIL: cannot write %s\n", p->file);
    exit(1);
  }
  return NULL;
}

static void wait_for(ULONG expectedEvent, const char* name, const char* file, const char* value) {
  struct Plug p = {file, value};
  pthread_t thread;
  pthread_create(&thread, NULL, plug, &p);
  char got[128];
  memset(got, 0x55, sizeof got);
  ULONG length = sizeof got, event = 0;
  CHECK_OK(SKF_WaitForDevEvent(got, &length, &event));
  pthread_join(thread, NULL);
  printf("hotplug: event %lu for \"%s\" (length %lu)\n", (unsigned long)event, got,
         (unsigned long)length);
  CHECK_TRUE(event == expectedEvent,
             expectedEvent == 2 ? "the event is a removal" : "the event is an insertion");
  CHECK_TRUE(strcmp(got, name) == 0 && length == strlen(name), "the event names the token");
}

int main(int argc, char** argv) {
  guest_program = "hotplug";
  if (argc != 3) {
    fprintf(stderr, "usage: guest_hotplug UDC-FILE UDC-NAME\n");
    return 2;
  }
  char name[64];
  guest_first_token(name, sizeof name);
  DEVHANDLE dev = NULL;
  CHECK_OK(SKF_ConnectDev(name, &dev));
  unsigned char random[16];
  CHECK_OK(SKF_GenRandom(dev, random, sizeof random));

  wait_for(2, name, argv[1], "\n");
  /* The handle's device node is gone: the calls fail as a failed transport does, at once. */
  time_t start = time(NULL);
  DEVINFO info;
  EXPECT_RESULT(SKF_GetDevInfo(dev, &info), SAR_NOTSUPPORTYETERR);
  EXPECT_RESULT(SKF_GenRandom(dev, random, sizeof random), SAR_NOTSUPPORTYETERR);
  CHECK_TRUE(time(NULL) - start < 5, "the calls on the removed token return at once");
  ULONG state = 99;
  CHECK_OK(SKF_GetDevState(name, &state));
  CHECK_TRUE(state == DEV_ABSENT_STATE, "the removed token is absent");

  wait_for(1, name, argv[1], argv[2]);
  CHECK_OK(SKF_DisConnectDev(dev));
  CHECK_OK(SKF_ConnectDev(name, &dev));
  CHECK_OK(SKF_GetDevInfo(dev, &info));
  CHECK_OK(SKF_DisConnectDev(dev));
  printf("hotplug: PASS\n");
  return 0;
}
