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
// Raster hooks and calls of the rasters and the soft scheduler.
void gw_raster(uint16_t rasterIndex);
void gw_meas_monitoring(void);
void gw_request_timeout(void);
void gw_meas_1s(void);
void meas_man_10ms(void);
void meas_man_copy(uint32_t rasterIndex, uint32_t timeStamp);
void ryncom_dbg_10ms(void);
void ryncom_dbg(void);
void dynkomm_1s(void);
void SerNet_man_1s(void);
void SerNet_man_sender_online(uint32_t rasterIndex);
void SerNet_man_sender_offline(uint32_t rasterIndex);
void SerNet_man_flush_online(void);
void SerNet_man_flush_offline(void);
