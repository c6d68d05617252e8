// The kernel's device record (system calls 3648 to 3651) and 1-Wire ROM id (2698).
//
// The device record holds the manufacturing and life data of the device. Its factory
// values come from the settings of the device folder; values written at run time
// (life time, maximum temperatures, counters, ...) are kept in
// "<device folder>/devrec.dat", written as a temporary file and renamed, so a crash
// leaves either the old or the new record. The group's calls pass RtpIndex, the
// interface word KERNEL_IFW_DEVREC, the function index, an output pointer, the number
// of input words and the input array; a call with another interface word fails.
//
//   3648 function 0: compatibility check.
//   3649 function 0: status byte into the output (1 = record loaded); 1 and 2 enable
//        and disable writes (recorded only: writes are always taken).
//   3650 read item, 3651 write item: input word 0 points to the caller's buffer.
//        Item widths: 0 MAC address 6 bytes, 1 life time u32 s, 2 maximum device
//        temperature f32 degC, 3 part number 16 bytes, 4 serial number 16 bytes,
//        5 hardware revision id u32, 6 revision dates 2 x u32 (yyyymmdd of production
//        and of the last revision), 8 crash counter u32, 10 maximum display temperature
//        f32 degC. Item 9, the brick counters (8 counters of one byte): a read takes
//        the counter number as input word 0 and writes the byte to the output; a write
//        takes the counter number and the value as input words 0 and 1.
//   2698 (pointer to 8 bytes): the 1-Wire ROM id.
// Every call returns 0 on success, -1 with errno EINVAL for a bad argument.
//
// Settings (factory values): devrec.mac ("02:57:4F:58:00:01"), devrec.part_number
// ("WOX-DD-800480"), devrec.serial_number ("#0001"), devrec.revision_id (1),
// devrec.rev_dates ("20260101,20260101"), devrec.life_time (0), devrec.max_tecu (0.0),
// devrec.max_tdisp (0.0), devrec.crash_counter (0); onewire.rom_id (16 hex digits,
// "28574F58000001A9"; anything else makes 2698 fail).
#pragma once

void devrec_register(void);
// Drops the loaded record so the next call reads settings and file again (tests).
void devrecReload(void);
