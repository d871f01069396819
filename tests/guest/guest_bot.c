/* SPDX-License-Identifier: Apache-2.0 */
/* The token's Bulk-Only Transport as the kernel's usb-storage driver drives it: SCSI commands
 * through SG_IO whose transfer the device must refuse or cut (a direction mismatch, a phase
 * error that usb-storage answers with a port reset; more data asked for than the device has;
 * data where the device has none), the sense data of refused commands, a device reset (the
 * Bulk-Only Mass Storage Reset), and the next command working after each.
 * Usage: guest_bot /dev/sgN   (a unit of the token, before its CD area is written) */
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifndef SG_SCSI_RESET_NO_ESCALATE
#define SG_SCSI_RESET_NO_ESCALATE 0x100 /* the kernel's: no port reset if this reset fails */
#endif

enum Outcome { kGood, kTransportError, kCheckCondition };

struct Case {
  const char* name;
  unsigned char cdb[6];
  int direction;
  unsigned length;
  enum Outcome outcome;
  int expected; /* kGood: the bytes the device did not send; kCheckCondition: key << 8 | ASC */
};

static const struct Case kCases[] = {
    {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36, kGood, 0},
    {"INQUIRY, data out (Ho <> Di)", {0x12, 0, 0, 0, 36}, SG_DXFER_TO_DEV, 36, kTransportError, 0},
    {"INQUIRY after the port reset", {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36, kGood, 0},
    {"INQUIRY, more asked for (Hi > Di)", {0x12, 0, 0, 0, 96, 0}, SG_DXFER_FROM_DEV, 96, kGood, 60},
    {"PREVENT, data in (Hi > Dn)", {0x1E, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, 512, kGood, 512},
    {"REZERO UNIT, unknown", {0x01, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, kCheckCondition, 0x520},
    {"TEST UNIT READY, no medium", {0x00, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, kCheckCondition, 0x23A},
};

/* Runs one case; 1 when the kernel reports what the case expects. */
static int run(int fd, const struct Case* c) {
  unsigned char data[512], sense[32];
  memset(data, 0, sizeof data);
  memset(sense, 0, sizeof sense);
  sg_io_hdr_t io;
  memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.dxfer_direction = c->direction;
  io.cmd_len = sizeof c->cdb;
  io.cmdp = (unsigned char*)c->cdb;
  io.dxfer_len = c->length;
  io.dxferp = c->length != 0 ? data : NULL;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = 30000;
  if (ioctl(fd, SG_IO, &io) < 0) {
    printf("bot: FAIL: %s: SG_IO refused\n", c->name);
    return 0;
  }
  const int transportError = io.host_status != 0 || (io.driver_status & 0x0F & ~0x08) != 0;
  int ok = 0;
  switch (c->outcome) {
  case kGood:
    ok = !transportError && io.status == 0 && io.resid == c->expected &&
         (c->cdb[0] != 0x12 || memcmp(data + 8, "Kavu", 4) == 0);
    break;
  case kTransportError:
    ok = transportError;
    break;
  case kCheckCondition:
    ok = !transportError && io.status == 0x02 && io.sb_len_wr >= 14 &&
         ((sense[2] & 0x0F) << 8 | sense[12]) == c->expected;
    break;
  }
  printf("bot: %s: %s (status 0x%02X, host 0x%02X, driver 0x%02X, resid %d, sense %X/%02X)\n",
         ok ? "ok" : "FAIL", c->name, io.status, io.host_status, io.driver_status, io.resid,
         sense[2] & 0x0F, sense[12]);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: guest_bot /dev/sgN\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) {
    printf("bot: FAIL: cannot open %s\n", argv[1]);
    return 1;
  }
  int failed = 0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i)
    failed += !run(fd, &kCases[i]);
  /* A device reset is usb-storage's Bulk-Only Mass Storage Reset, and fails when the device
   * refuses the class request (unless the kernel goes on to reset the port). */
  int reset = SG_SCSI_RESET_DEVICE | SG_SCSI_RESET_NO_ESCALATE;
  const int resetOk = ioctl(fd, SG_SCSI_RESET, &reset) == 0;
  printf("bot: %s: the Bulk-Only Mass Storage Reset\n", resetOk ? "ok" : "FAIL");
  failed += !resetOk;
  failed += !run(fd, &kCases[0]);
  close(fd);
  if (failed == 0) printf("bot: PASS\n");
  return failed == 0 ? 0 : 1;
}
