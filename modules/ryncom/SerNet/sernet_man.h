// Serial-network path manager SerNet_man: the sender lists of source fifos, one online
// (newest-value) and one offline (lossless) list per raster index 0 to 19, which the
// Ethernet send rasters walk every 10 ms, and the consumer side of the path commands
// 0x0300 (make a sink, answer 0x0107 with its handle) and 0x0301 (free the sink).
#pragma once

#include <cstdint>

#include "modules/ryncom/comint.h"
#include "modules/ryncom/dynkomm/dynkomm.h"

#define SERNET_RASTERS 20

int SerNet_man_ini(void);
void SerNet_man_start_sending(dynkomm_fifo_t* f);
int SerNet_man_stop_sending(dynkomm_fifo_t* f);  // 1 when it was listed
void SerNet_man_sender_online(uint32_t rasterIndex);
void SerNet_man_sender_offline(uint32_t rasterIndex);
void SerNet_man_flush_online(void);
void SerNet_man_flush_offline(void);
void SerNet_man_1s(void);
void SerNet_man_openpath(ci_msg_t* msg);   // 0x0300
void SerNet_man_closepath(ci_msg_t* msg);  // 0x0301
dynkomm_fifo_t* SerNet_man_reserve(uint16_t slotSize, uint16_t slotCount, uint16_t mode, uint16_t raster,
                                   uint16_t producerPid, uint32_t producerHandle);
int SerNet_man_release_fifo(dynkomm_fifo_t* f);
void SerNet_man_send_openreply(uint16_t producerPid, uint32_t returnKey, uint32_t producerHandle, uint32_t context,
                               uint32_t sinkHandle, uint16_t ownPid, dynkomm_fifo_t* sink);

uint32_t sernet_man_fifo_create_sink(uint32_t handle, uint16_t producerPid, uint16_t consumerPid, uint16_t raster,
                                     uint16_t slotCount, uint16_t slotSize, uint16_t mode);
dynkomm_fifo_t* sernet_man_fifo_create_source(uint32_t sinkHandle, uint32_t handle, uint16_t producerPid,
                                              uint16_t consumerPid, uint16_t raster, uint16_t slotSize, uint16_t mode);
int sernet_man_fifo_delete_source(dynkomm_fifo_t* f);
