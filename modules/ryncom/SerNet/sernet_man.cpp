// Sender lists of the source fifos and the consumer side of the path commands.
#include "modules/ryncom/SerNet/sernet_man.h"

#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom_log.h"
#include "platform/rtos/rtos.h"

// Sends the slots of listed source fifos to the Ethernet transport and makes or frees sinks on
// path commands. A fifo's raster and mode pick its list, and the list's mutex is held for a whole
// walk, so adding or removing a fifo waits for the walk to end. A path open reserves a sink,
// enters it in the handle table and then answers with the handle. SerNet_man_ini has to run first:
// without its mutexes no fifo is listed and the walks return at once. Raster and mode must not
// change while a fifo is listed, or its removal searches the wrong list.
#define SN_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

// The list is linked through the fifos' own next field, so a fifo can be in one list at a time.
// Head and next are changed and followed with sem held.
struct senderlist_t {
  dynkomm_fifo_t* head;
  SEM_ID sem;
};

// An episode of refused path opens, per producer PID (64 and above together) and for
// the total limit; only "r_Comint" touches them.
uint8_t g_refusing[ROUTING_PIDS + 1], g_refusingAll;

senderlist_t sernet_man_senderlist_online[SERNET_RASTERS];
senderlist_t sernet_man_senderlist_offline[SERNET_RASTERS];
uint8_t g_floodLock;

// A lossless fifo of raster 3 gives offline entry 3, the same raster without the bit gives online
// entry 3. Raster 20 or above gives null, which the callers take as nothing to do.
senderlist_t* listOf(const dynkomm_fifo_t* f) {
  if (f->raster >= SERNET_RASTERS) return nullptr;
  return (f->mode & DYNKOMM_MODE_LOSSLESS) ? &sernet_man_senderlist_offline[f->raster]
                                           : &sernet_man_senderlist_online[f->raster];
}
const char* kindOf(const dynkomm_fifo_t* f) { return (f->mode & DYNKOMM_MODE_LOSSLESS) ? "offline" : "online"; }

// The consumer's PID and handle are read anew for each header, so a change made while the fifo is
// listed takes effect with the next header built.
bc2_dk_header_t headerOf(const dynkomm_fifo_t* f) {
  bc2_dk_header_t h{};
  ci_put16(&h.dstPid, f->consumerPid.load(std::memory_order_relaxed));
  ci_put16(&h.length, f->slotSize);
  ci_put32(&h.handle, f->dstHandle.load(std::memory_order_relaxed));
  return h;
}

// Takes a list's mutex for one walk; false (logged) when it cannot be had. A list
// without a mutex (the manager not started) is skipped silently.
bool takeList(senderlist_t& l, uint32_t idx, const char* kind) {
  if (l.sem == nullptr) return false;
  if (semTake(l.sem, WAIT_FOREVER) != OK) {
    RYN_FLOOD(g_floodLock, SN_ERR, "SerNet_man_sender: semTake() has failed on raster-idx 0x%lx %s",
              (unsigned long)idx, kind);
    return false;
  }
  return true;
}

}  // namespace

// May be called again: mutexes that exist are kept, and a call after a failure goes on where the
// last one stopped.
int SerNet_man_ini(void) {
  for (uint32_t i = 0; i < SERNET_RASTERS; i++) {
    if (sernet_man_senderlist_online[i].sem == nullptr) {
      // Waiting tasks are served by priority, and a holder inherits the priority of the highest
      // waiter, so a slow task in a list cannot hold up a raster task for long.
      sernet_man_senderlist_online[i].sem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
      if (sernet_man_senderlist_online[i].sem == nullptr) {
        syslogx(SN_ERR, "SerNet_man_ini: SemMCreate() has failed on raster-idx 0x%lx online", (unsigned long)i);
        return 0;
      }
    }
    if (sernet_man_senderlist_offline[i].sem == nullptr) {
      sernet_man_senderlist_offline[i].sem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
      if (sernet_man_senderlist_offline[i].sem == nullptr) {
        syslogx(SN_ERR, "SerNet_man_ini: SemMCreate() has failed on raster-idx 0x%lx offline", (unsigned long)i);
        return 0;
      }
    }
  }
  return 1;
}

// The fifo must not be listed yet: pushing the one that is already the head would make it its own
// successor, and a walk would not end.
void SerNet_man_start_sending(dynkomm_fifo_t* f) {
  senderlist_t* l = f != nullptr ? listOf(f) : nullptr;
  if (l == nullptr) return;
  if (l->sem == nullptr || semTake(l->sem, WAIT_FOREVER) != OK) {
    syslogx(SN_ERR, "SerNet_man_start_sending: semTake() has failed on raster-idx 0x%lx %s", (unsigned long)f->raster,
            kindOf(f));
    return;
  }
  f->next = l->head;
  l->head = f;
  semGive(l->sem);
}

// Returns with the mutex given back, so after a 1 no walk still uses the fifo. A 0 can also mean
// that the mutex was not to be had and the fifo is still listed.
int SerNet_man_stop_sending(dynkomm_fifo_t* f) {
  senderlist_t* l = f != nullptr ? listOf(f) : nullptr;
  if (l == nullptr) return 0;
  if (l->sem == nullptr || semTake(l->sem, WAIT_FOREVER) != OK) {
    syslogx(SN_ERR, "SerNet_man_stop_sending: semTake() has failed on raster-idx 0x%lx %s", (unsigned long)f->raster,
            kindOf(f));
    return 0;
  }
  int found = 0;
  // p points at the link that leads to the current fifo, either head or a predecessor's next, so
  // removing the first one needs no case of its own.
  for (dynkomm_fifo_t** p = &l->head; *p != nullptr; p = &(*p)->next) {
    if (*p == f) {
      *p = f->next;
      f->next = nullptr;
      found = 1;
      break;
    }
  }
  semGive(l->sem);
  return found;
}

void SerNet_man_sender_online(uint32_t rasterIndex) {
  if (rasterIndex >= SERNET_RASTERS) return;
  senderlist_t& l = sernet_man_senderlist_online[rasterIndex];
  if (!takeList(l, rasterIndex, "online")) return;
  // The slot is copied here before it is sent, so slotSize of a listed fifo has to stay within
  // DYNKOMM_SLOT_MAX.
  uint8_t copy[DYNKOMM_SLOT_MAX];
  for (dynkomm_fifo_t* f = l.head; f != nullptr; f = f->next) {
    // The newest slot is copied out first: the producer never waits, so a copy it may
    // have overtaken is taken once more, and skipped for this cycle if that fails too.
    for (int attempt = 0; attempt < 2; attempt++) {
      uint8_t* s = dynkomm_read(f);
      if (s == nullptr) break;
      memcpy(copy, s, f->slotSize);
      // Nothing is sent until the fifo confirms the copy. The slot is released by then, so a
      // newest-value slot is not sent again if the transport loses it.
      if (dynkomm_readdone(f)) {
        bc2_dk_header_t h = headerOf(f);
        dyncom_send_eth_online(&h, copy);
        break;
      }
    }
  }
  semGive(l.sem);
}

void SerNet_man_sender_offline(uint32_t rasterIndex) {
  if (rasterIndex >= SERNET_RASTERS) return;
  senderlist_t& l = sernet_man_senderlist_offline[rasterIndex];
  if (!takeList(l, rasterIndex, "offline")) return;
  for (dynkomm_fifo_t* f = l.head; f != nullptr; f = f->next) {
    bc2_dk_header_t h = headerOf(f);
    // A slot the transport cannot take stays in the fifo for the next cycle: lossless
    // data is never dropped here; a fifo that fills up counts at its producer.
    for (uint8_t* s = dynkomm_read(f); s != nullptr; s = dynkomm_read(f)) {
      // Ends this fifo's turn alone; the walk goes on with the next one. With five slots queued
      // and the third refused, two are released and the next walk starts at the third.
      if (dyncom_send_eth_wait(&h, s) < 0) break;
      // Released after the send, because s points into the fifo itself and the producer could
      // otherwise reuse the slot while it is being sent.
      dynkomm_readdone(f);
    }
  }
  semGive(l.sem);
}

void SerNet_man_flush_online(void) {
  // The mutex of raster 0 is the first one SerNet_man_ini makes, so it serves as the sign that the
  // manager was started.
  if (sernet_man_senderlist_online[0].sem != nullptr) Dynkom_flush_eth(0);
}
void SerNet_man_flush_offline(void) {
  if (sernet_man_senderlist_offline[0].sem != nullptr) Dynkom_flush_eth(1);
}
void SerNet_man_1s(void) {}

// The new fifo is in neither the handle table nor a sender list, so the caller has to publish it
// or give it to SerNet_man_release_fifo. Null means refused geometry or a failed allocation.
dynkomm_fifo_t* SerNet_man_reserve(uint16_t slotSize, uint16_t slotCount, uint16_t mode, uint16_t raster,
                                   uint16_t producerPid, uint32_t producerHandle) {
  uint16_t size = dynkomm_check_geometry(slotCount, slotSize);
  dynkomm_fifo_t* f = size != 0 ? dynkomm_alloc(slotCount, size, mode, raster) : nullptr;
  if (f == nullptr) return nullptr;
  f->handle = producerHandle;
  f->producerPid = producerPid;
  f->consumerPid.store(app_pid);
  return f;
}

int SerNet_man_release_fifo(dynkomm_fifo_t* f) { return dynkomm_release(f); }

void SerNet_man_send_openreply(uint16_t producerPid, uint32_t returnKey, uint32_t producerHandle, uint32_t context,
                               uint32_t sinkHandle, uint16_t ownPid, dynkomm_fifo_t* sink) {
  // If the answer cannot be sent, the producer never learns the handle and would never close the
  // path, so the sink is dropped here. A refusal comes with handle 0 and a null sink and drops
  // nothing.
  if (dynkomm_send_answer(producerPid, producerHandle, returnKey, context, sinkHandle, sinkHandle, ownPid) == 0 &&
      sink != nullptr) dynkomm_drop_handle(sinkHandle, false);
}

void SerNet_man_openpath(ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 20) {
    syslogx(SN_ERR, "SerNet_man_openpath(): payload of %u bytes too short, dropped", ci_get16(&msg->length));
    return;
  }
  // Of the 20 bytes required, the first 16 are read: producer, consumer, raster and slot size as
  // words at 0 to 6, the context at 8, slot count at 12 and mode at 14.
  const uint8_t* p = msg->data;
  uint16_t producer = ci_get16(p), consumer = ci_get16(p + 2), raster = ci_get16(p + 4), size = ci_get16(p + 6);
  uint32_t context = ci_get32(p + 8);
  uint16_t slots = ci_get16(p + 12), mode = ci_get16(p + 14);
  uint32_t handleA = ci_get32(&msg->handleA), handleB = ci_get32(&msg->handleB);
  if (consumer != app_pid) {
    bool sent = false;
    if (consumer < ROUTING_PIDS) {  // never passed on to all nodes
      ci_put16(&msg->dstPid, consumer);
      ci_put16(&msg->srcPid, app_pid);
      // Once passed on, the answer is left to the consumer's node. The producer's PID is in the
      // payload, so overwriting srcPid does not lose the address of the reply.
      sent = comint_put_cmd(msg, 1) != 0;
    }
    if (!sent) SerNet_man_send_openreply(producer, handleB, handleA, context, 0, app_pid, nullptr);
    return;
  }
  // Every sink holds memory until its producer closes it: a node that keeps opening
  // is refused at its limit (one line per episode of refusals).
  bool total = false;
  // Zero means there is room; otherwise it is the number of sinks held, and total tells which of
  // the two limits was met.
  uint32_t held = dynkomm_peer_sink_room(producer, &total);
  uint8_t& refusing = total ? g_refusingAll : g_refusing[producer < ROUTING_PIDS ? producer : ROUTING_PIDS];
  if (held != 0) {
    if (!refusing) {
      if (total)
        syslogx(SN_ERR, "SerNet_man_openpath(): %u sinks of other nodes, the limit ryncom.max_sinks: path opens are "
                "refused", (unsigned)held);
      else
        syslogx(SN_ERR, "SerNet_man_openpath(): PID 0x%02X holds %u sinks, the limit ryncom.max_peer_sinks: its "
                "path opens are refused", (unsigned)producer, (unsigned)held);
    }
    refusing = 1;
    SerNet_man_send_openreply(producer, handleB, handleA, context, 0, app_pid, nullptr);
    return;
  }
  // An accepted open ends both episodes, so the next refusal is logged again.
  g_refusing[producer < ROUTING_PIDS ? producer : ROUTING_PIDS] = 0;
  g_refusingAll = 0;
  dynkomm_fifo_t* sink = SerNet_man_reserve(size, slots, mode, raster, producer, handleA);
  dynkomm_peer_sink_count(sink);
  uint32_t h = 0;
  if (sink != nullptr) {
    h = dynkomm_get_magic();
    // The sink must be in the handle table before the reply goes out, because the producer may
    // send to the handle as soon as it has it.
    if (h == 0 || !dynkomm_fifo_set(h, sink)) {
      SerNet_man_release_fifo(sink);
      // Cleared so that the reply carries 0 and a failed send does not drop a fifo that is already
      // released.
      sink = nullptr;
      h = 0;
    }
  }
  SerNet_man_send_openreply(producer, handleB, handleA, context, h, app_pid, sink);
}

void SerNet_man_closepath(ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 8) {
    syslogx(SN_ERR, "SerNet_man_closepath(): payload of %u bytes too short, dropped", ci_get16(&msg->length));
    return;
  }
  uint32_t handle = ci_get32(msg->data);
  uint16_t holder = ci_get16(msg->data + 6);
  // A close for another node is passed on with this node's PID as sender, both in the header and
  // in the payload word at 4; a holder outside the routing range is dropped.
  if (holder != app_pid) {
    if (holder >= ROUTING_PIDS) return;
    ci_put16(&msg->dstPid, holder);
    ci_put16(&msg->srcPid, app_pid);
    ci_put16(msg->data + 4, app_pid);
    comint_put_cmd(msg, 1);
    return;
  }
  // Only a sink that another node feeds may be closed from outside; the handle table
  // also names this node's sources and local fifos, which their own paths close.
  dynkomm_fifo_t* f = nullptr;
  if (dynkomm_get_fifo(handle, &f) != 1 || f->producerPid == app_pid) {
    syslogx(SN_ERR, "SerNet_man_closepath(): 0x%08x names no sink, nothing freed", handle);
    return;
  }
  dynkomm_drop_handle(handle, true);
}

// The sink's own handle is also given as the destination handle. A return of 0 means that no fifo
// was made.
uint32_t sernet_man_fifo_create_sink(uint32_t handle, uint16_t producerPid, uint16_t consumerPid, uint16_t raster,
                                     uint16_t slotCount, uint16_t slotSize, uint16_t mode) {
  return dynkomm_fifo_create(handle, producerPid, handle, consumerPid, raster, slotCount, slotSize, mode) != nullptr
             ? handle
             : 0;
}

dynkomm_fifo_t* sernet_man_fifo_create_source(uint32_t sinkHandle, uint32_t handle, uint16_t producerPid,
                                              uint16_t consumerPid, uint16_t raster, uint16_t slotSize, uint16_t mode) {
  // A lossless source takes its depth from the raster, others have 4 slots, so the geometry check
  // below has just the slot size to judge.
  uint16_t slots = (mode & DYNKOMM_MODE_LOSSLESS) ? dynkomm_getslotnum_SerNet(raster) : 4;
  uint16_t size = dynkomm_check_geometry(1, slotSize);
  dynkomm_fifo_t* f =
      size != 0 ? dynkomm_fifo_create(handle, producerPid, sinkHandle, consumerPid, raster, slots, size, mode) : nullptr;
  if (f != nullptr) SerNet_man_start_sending(f);
  return f;
}

// Takes the fifo off its sender list and frees nothing; the memory stays with the caller.
int sernet_man_fifo_delete_source(dynkomm_fifo_t* f) { return f != nullptr ? SerNet_man_stop_sending(f) : 0; }
