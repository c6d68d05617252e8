// Until the measurement server exists its commands are dropped.
#include "modules/ryncom/ryncom_cmd.h"

void meas_man_serve_cmd(ci_msg_t*) {}
