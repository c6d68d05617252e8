// Device network: routing, command layer, data paths, measurement server, ViviDiro
// client, serial-network paths, telemetry, event logging and the ZiriVaz2 transport.
#pragma once
#include <cstdint>
int routing_ini(void);
int comint_ini(void);
int meas_man_ini(void);
int gw_meas_ini(void);
void gw_stop(void);
int SerNet_man_ini(void);
int dynkomm_ini(void);
int tele_app_ini(void);
int eventlogging_service_init(void);  // 1 on success
int BC2_init(void);
void BC2_stop(void);
