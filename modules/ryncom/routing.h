// Routing table: for each PID 0 to 63, how this node reaches it (none, local, over the
// ZiriVaz2 channels, or over a local socket), and the handlers of the small service
// commands 0x0100 to 0x0107 (set routes, answers true and false, bounce, return of a
// function key).
//
// The table has no lock: the route type and the address are single atomic words, so a
// reader sees either the old or the new value of each.
#pragma once

#include <cstdint>

#include "modules/ryncom/comint.h"

#define ROUTING_PIDS 64
enum : uint32_t { ROUTE_NONE = 0, ROUTE_LOCAL = 1, ROUTE_ETH = 2, ROUTE_LOCSOCK = 3 };

struct routing_entry_t {
  uint32_t type;
  uint32_t addr;  // next-hop IPv4 address, host byte order; 0 when none
};

int routing_ini(void);
int routing_set_table_entries(const routing_entry_t* e, uint16_t first, uint16_t last);
int routing_set_table_destination_local(uint16_t pid);
routing_entry_t routing_get_next(uint16_t pid);
// The presence listener's entry of a peer heard by beacon: sets {2, addr} when the
// entry has no next-hop address yet; 1 when it did so.
int routing_learn_peer(uint16_t pid, uint32_t addr);

void routing_set_table_entries_cmd(ci_msg_t* msg);
void routing_set_table_entries_by_list_cmd(ci_msg_t* msg);
void routing_initialize_routing_table_cmd(ci_msg_t* msg);
void routing_return_cmd(ci_msg_t* msg);
void routing_return_false_cmd(ci_msg_t* msg);
void routing_bounce_cmd(ci_msg_t* msg);
void routing_bounce_return_cmd(ci_msg_t* msg);
void routing_return_func(ci_msg_t* msg);
