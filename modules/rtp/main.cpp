/*
 * Hands the command line to rtpMain, whose result becomes the exit status.
 */
#include "modules/rtp/rtp.h"

int main(int argc, char** argv) { return rtpMain(argc, argv); }
