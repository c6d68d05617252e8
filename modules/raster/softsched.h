// Input sampling and soft scheduler.
//
// The sampling task "r_woxInput" (woken once per millisecond by the 1 ms raster)
// takes the 16 analog inputs (filtered and unfiltered, millivolts limited to 0..5000)
// and the 4 frequency inputs with the measurement time stamp into a ring of 128
// samples. The soft scheduler "r_tAWM_SS" consumes every sample in order and runs, for
// each sample, the virtual-channel raster queues and the measurement server's copies of
// the raster indexes 0..9 whose period divides its sample counter c. Because it counts
// samples rather than ticks, the virtual channels see every millisecond's input even
// when it runs late, and every computation carries its sample's time stamp.
//
// Each sample carries the measurement time of its own 1 ms tick (taken when the 1 ms
// raster wakes the sampler), so a sampler that runs late still stamps its samples
// right; one more than 10 ms late says so (warning, flood counter) and counts the late
// samples in ss_lateSamples, since their inputs are read late.
//
// The soft scheduler copies its sample out of the ring before use (the sync getters
// read that copy, the avg10 getters its last ten), so every sample inside the ring is
// processed intact however far behind it is. A sample is lost only when the scheduler
// is more than 128 samples behind and the sampler has overwritten it: the scheduler
// then passes over the lost samples to the oldest intact one, advancing c and the
// consumed count by them (so the slow indexes stay on their grid), counts them in
// ss_skipped and logs "adc_calc_meas() timestamp setback / queue overflow!!! ...".
#pragma once

#include <cstdint>

#define ADC_FIFO_SIZE 128
#define ADC_ANA_CHANNELS 16
#define ADC_FRQ_CHANNELS 4
#define ADC_NO_ROW 32  // channel map value of a channel the board does not have

extern uint16_t ss_delay;    // samples written minus consumed, before each new sample
extern uint32_t ss_skipped;  // samples the soft scheduler skipped after an overflow
extern uint32_t ss_lateSamples;  // samples taken more than 10 ms after their tick

void adc_fifo_ini(void);
void adc_fifo_1ms(void);
void start_softSched(void);
void softSchedSyncTo100ms(uint32_t timeStamp100us);
void adc_filter_stop(void);

float adc_get_adcchannel_sync(uint16_t ch);
float adc_get_adcchannel_newest(uint16_t ch);
float adc_get_adc_unfil_sync(uint16_t ch);
float adc_get_adc_unfil_newest(uint16_t ch);
float adc_get_adc_unfil_avg10(uint16_t ch);
float adc_get_frqchannel_sync(uint16_t ch);
float adc_get_frqchannel_newest(uint16_t ch);
float adc_get_diffchannel_sync(uint16_t ch);
float adc_get_diffchannel_newest(uint16_t ch);
float adc_get_diff_unfil_sync(uint16_t ch);
float adc_get_diff_unfil_newest(uint16_t ch);
float adc_get_diff_unfil_avg10(uint16_t ch);
float adc_get_lvdtchannel_sync(uint16_t ch);
float adc_get_lvdtchannel_newest(uint16_t ch);
float adc_get_lvdt_unfil_sync(uint16_t ch);
float adc_get_lvdt_unfil_newest(uint16_t ch);
float adc_get_lvdt_unfil_avg10(uint16_t ch);
float adc_get_QSchannel(uint16_t ch);
float adc_get_QS_unfil(uint16_t ch);
float adc_get_QS_unfil_avg10(uint16_t ch);
float adc_get_hslchannel_sync(uint16_t ch);
float adc_get_hslchannel_newest(uint16_t ch);
float adc_get_hsl_unfil_sync(uint16_t ch);
float adc_get_hsl_unfil_newest(uint16_t ch);
float adc_get_hsl_unfil_avg10(uint16_t ch);
void adc_get_highspeed_values(void);

// ---- test seams (the defaults are the board's drivers and the consumers of
// subsystems 2 and 3)
struct softsched_source_t {
  uint32_t (*time)(void);        // measurement time stamp, 100 us
  float (*ana)(uint16_t ch);     // filtered volts
  float (*anaUnfil)(uint16_t ch);  // unfiltered volts
  float (*freq)(uint8_t ch);     // frequency input value
};
struct softsched_sink_t {
  void (*rasterQueue)(uint32_t index, uint32_t timeStamp);  // virtual-channel raster queue
  void (*measCopy)(uint32_t index, uint32_t timeStamp);     // measurement server copy
  void (*adjust)(void);                                     // sensor-adjustment cycle
};
void softsched_setSource(const softsched_source_t* src);  // null: the drivers
void softsched_setSink(const softsched_sink_t* sink);     // null: the real consumers
// Ring row of a channel (tests of a board without that channel).
void softsched_setChannelRow(bool frequency, uint16_t ch, uint8_t row);
bool softsched_ready(void);  // the soft scheduler's semaphore exists
uint32_t softsched_written(void);
uint32_t softsched_wakes(void);   // wake-ups the 1 ms raster has given the sampler
uint32_t softsched_served(void);  // wake-ups the sampler has finished
uint32_t softsched_consumed(void);
uint16_t softsched_readIndex(void);
uint16_t softsched_writeIndex(void);
uint32_t softsched_counter(void);  // the soft scheduler's cycle counter c
// Holds the sampler and the soft scheduler before their next sample (true) or lets
// them go on (false), as a machine that gives them no processor would; what they miss
// meanwhile waits as semaphore counts. softsched_testHeld tells how many are waiting.
void softsched_testHold(bool sampler, bool scheduler);
int softsched_testHeld(void);
