// Serial lines of the simulated board: "/tyCo/<n>" (n = 0..3) opened through the RTOS
// layer become pseudo-terminals (see board_serial.cpp). board_ioInit installs the hook.
#pragma once

#define BOARD_SERIAL_LINES 4

// The board's descriptor of the far end of line n (write what the device should
// receive, read what it sent), or -1 before the program opened the line. Another
// process reaches the same far end through "<device folder>/tyCo<n>".
int board_serialPeer(int line);
