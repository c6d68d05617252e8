// Process frame: start-up of every subsystem in one fixed order, the wait on the
// post-run semaphore for the life of the process, and the orderly shutdown.
#pragma once

// The process's main: the exit status (0 after an orderly shutdown, -1 after a fatal
// start-up failure, or the hardware start's code).
int rtpMain(int argc, char** argv);

// Asks for the orderly shutdown by giving the post-run semaphore; refused before
// start-up has opened it.
void startPostrun(void);
void rtpShutdown(void);
bool isRtpShutdownStarted(void);
int nvram_initialize(void);
