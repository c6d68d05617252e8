// Internals shared by the two request forms of the measurement server: the list
// record, the chains and their mutexes, the key tables, and the helpers that build,
// link, stop and free lists.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/meas/seram.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/meas_man.h"
#include "modules/util/magic_number.h"

#define MM_CHECK_SERVED 0x0EA5E518u
#define MM_CHECK_IDLE 0xDEAD0EA5u
#define MM_TYPE_LOSSLESS 0x0001u
#define MM_TYPE_OFFLINE 0x0002u
#define MM_TYPE_KEEP_TS0 0x0004u
#define MM_MAX_WORDS ((CI_MAX_PAYLOAD - 12) / 4)  // 120 request words fit a 0x0500 frame

#define MM_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define MM_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

namespace mm {

// Allocates a list with room for n words and their (cleared) handles; null when short.
meas_man_list_t* alloc(uint16_t n);
// Releases every word's handle and frees the list.
void destroy(meas_man_list_t* l);
// Links a served list at the head of its chain.
void link(meas_man_list_t* l);
// Unlinks a served list from its chain and marks it ended; false when it was not in
// its chain (nothing changed). The list is no longer touched by any copier afterwards.
bool unlink(meas_man_list_t* l);
// Stops a list: unlink, close the data path unless keepPath, release and free. 1 or 0.
int stop(meas_man_list_t* l, bool keepPath);
// Some list of chains 0 to 19 has this requester PID.
bool anyOfPid(uint32_t pid);
bool stateAnswerAllowed(void);

// By-name key table: mm_magics and measHdrMagicArr.
meas_man_list_t* byNameResolve(uint32_t magic);
uint32_t byNameNewMagic(meas_man_list_t* l);  // 0 when none
void byNameForget(uint32_t magic, bool hold);

// A frame from this node with header fields set and len payload bytes zeroed.
void frame(ci_msg_t* m, uint16_t cmd, uint16_t dst, uint32_t handleA, uint32_t handleB, uint16_t len);
void send(ci_msg_t* m);

// Handlers of the by-name form (meas_byname.cpp).
void create2_cmd(const ci_msg_t* msg);
void meas2_create_reply(const ci_msg_t* msg);
void break2(const ci_msg_t* msg);
void break2_reply(const ci_msg_t* msg);
void speed2(const ci_msg_t* msg);
void speed2_reply(const ci_msg_t* msg);
void state2(const ci_msg_t* msg);
void state2_reply(const ci_msg_t* msg);
void speedOf(meas_man_list_t* l, uint16_t divisor, bool countdownToo);

}  // namespace mm
