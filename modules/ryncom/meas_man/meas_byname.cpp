// Measurement by name: the server's handlers of 0x0510, 0x0512, 0x0514 and 0x0516, and
// the requesting side (meas_man_create2 and the answers 0x0511, 0x0513, 0x0515, 0x0517).
#include <cstring>

#include "modules/meas/meascalinfo.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/meas_man/meas_impl.h"
#include "modules/ryncom/ryncom_log.h"

namespace {

constexpr uint32_t kNameMax = 200;  // a name of this length or more is refused

uint8_t g_floodLong, g_floodNoNul, g_floodParse, g_floodScalar, g_floodArray, g_floodRange, g_floodMany,
    g_floodMagic, g_floodMem, g_floodLink, g_floodTarget;

struct accepted_t {
  uint16_t nameIndex;
  const meascalinfo_t* info;
  uint32_t element;
  uint32_t size;
};

// A refusal carries 12 zero bytes, so its list magic reads 0. The request's handles go back
// swapped: handleA then names the fifo the requester reserved, which meas2_create_reply needs in
// order to free it.
void failAnswer(const ci_msg_t* msg) {
  ci_msg_t m;
  mm::frame(&m, 0x0511, ci_get16(&msg->srcPid), ci_get32(&msg->handleB), ci_get32(&msg->handleA), 12);
  mm::send(&m);
}

uint32_t f32Bits(double v) {
  float f = (float)v;
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Parses the name list into accepted signals; the number accepted.
int parseNames(const char* list, uint32_t listLen, uint32_t count, accepted_t* out) {
  // Bad names are skipped one by one while idx keeps counting, so nameIndex stays the position in
  // the request. A missing terminator ends the parse, because the start of the next name is then
  // unknown. The caller's array must hold MEAS_MAN_MAX_NAMES entries.
  int n = 0;
  uint32_t pos = 0;
  if (count > MEAS_MAN_MAX_NAMES) {
    RYN_FLOOD(g_floodMany, MM_ERR, "meas_man_create2_cmd(): %u names requested, those beyond %u ignored",
              (unsigned)count, (unsigned)MEAS_MAN_MAX_NAMES);
    count = MEAS_MAN_MAX_NAMES;
  }
  for (uint32_t idx = 0; idx < count && pos < listLen; idx++) {
    const char* start = list + pos;
    const void* nul = memchr(start, 0, listLen - pos);
    if (nul == nullptr) {
      RYN_FLOOD(g_floodNoNul, MM_ERR, "meas_man_create2_cmd(): measlist no chr(0) ending, remaining ignored");
      break;
    }
    uint32_t len = (uint32_t)(static_cast<const char*>(nul) - start);
    pos += len + 1;
    if (len >= kNameMax) {
      RYN_FLOOD(g_floodLong, MM_ERR, "meas_man_create2_cmd(): name too long, signal ignored");
      continue;
    }
    char name[kNameMax];
    memcpy(name, start, len + 1);
    bool indexed = false;
    uint32_t element = 0;
    if (len > 0 && name[len - 1] == ']') {
      // The index is read from right to left. For "abc[12]" the 2 is added with scale 1 and the 1
      // with scale 10, giving 12; i then stands on the 1, with the bracket just before it.
      uint32_t i = len - 1, digits = 0;
      uint64_t v = 0, scale = 1;
      while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') {
        i--;
        digits++;
        if (scale <= 0xFFFFFFFFull) v += (uint64_t)(name[i] - '0') * scale;
        scale *= 10;
      }
      if (digits == 0 || i == 0 || name[i - 1] != '[') {
        RYN_FLOOD(g_floodParse, MM_ERR, "meas_man_create2_cmd(): measlist parse error (%s)", name);
        continue;
      }
      name[i - 1] = 0;
      indexed = true;
      // Clamping keeps a large index large: 5000000000 becomes 0xFFFFFFFF and fails the range
      // check below, where a plain cast would give 705032704.
      element = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
    }
    const meascalinfo_t* info = meascalinfo_getInfo(name);
    if (info == nullptr) continue;
    if (indexed && info->dLength <= 1) {
      RYN_FLOOD(g_floodScalar, MM_ERR, "meas_man_create2_cmd(): array element request, but %s is scalar, ignored",
                name);
      continue;
    }
    if (!indexed && info->dLength > 1) {
      RYN_FLOOD(g_floodArray, MM_ERR, "meas_man_create2_cmd(): %s is array, but scalar requested, ignored", name);
      continue;
    }
    if (indexed && element >= info->dLength) {
      RYN_FLOOD(g_floodRange, MM_ERR, "meas_man_create2_cmd(): element %u of %s beyond its length %u, ignored",
                (unsigned)element, name, (unsigned)info->dLength);
      continue;
    }
    out[n++] = accepted_t{(uint16_t)idx, info, element, getSizeofType(info->dType)};
  }
  return n;
}

}  // namespace

namespace mm {

// Builds a served list in one go: parse, lay out the words, allocate, get a magic, fill handles
// and answer records together, link the fifo, answer, join the chain. A failure on the way undoes
// the earlier steps and ends in failAnswer.
void create2_cmd(const ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  if (len < 12) return failAnswer(msg);
  const uint8_t* p = msg->data;
  uint16_t raster = ci_get16(p), divisor = ci_get16(p + 2), listLen = ci_get16(p + 4), count = ci_get16(p + 6);
  uint16_t slots = ci_get16(p + 8), type = ci_get16(p + 10);
  if ((uint32_t)listLen > (uint32_t)(len - 12) || raster >= MEAS_MAN_RASTERS) return failAnswer(msg);

  accepted_t acc[MEAS_MAN_MAX_NAMES];
  int n = parseNames(reinterpret_cast<const char*>(p + 12), listLen, count, acc);
  // Record room is sized by the names requested, not those accepted, so an unused tail stays zero;
  // the count sent at offset 12 tells how many records are filled.
  uint16_t reserved = count < MEAS_MAN_MAX_NAMES ? count : MEAS_MAN_MAX_NAMES;

  // Words and records in three passes by element size: 4, then 2, then 1 byte.
  int32_t words[3 * 2 + MEAS_MAN_MAX_NAMES + 1];
  const accepted_t* order[MEAS_MAN_MAX_NAMES];
  int nw = 0, nr = 0;
  uint32_t offset = 4;
  // Accepted sizes 1, 4, 2 give the words -4, a, 0, -2, b, 0, -1, c, 0, 0 and the slot offsets 4,
  // 8 and 10, since the time stamp takes the first 4 bytes. Taking larger sizes first keeps each
  // value aligned within the slot. A signal of another size joins no pass.
  for (uint32_t size : {4u, 2u, 1u}) {
    bool any = false;
    for (int i = 0; i < n; i++) {
      if (acc[i].size != size) continue;
      if (!any) words[nw++] = -(int32_t)size;
      any = true;
      // The 24-bit mask keeps the address word from being negative, so it can't be taken for a
      // size word.
      words[nw++] = (int32_t)((acc[i].info->pAdr + size * acc[i].element) & 0x00FFFFFFu);
      order[nr++] = &acc[i];
      offset += size;
    }
    if (any) words[nw++] = 0;
  }
  if (nr == 0) return failAnswer(msg);
  words[nw++] = 0;
  uint16_t block = dynkomm_check_geometry(slots, offset);
  if (block == 0) return failAnswer(msg);

  meas_man_list_t* l = alloc((uint16_t)nw);
  if (l == nullptr) {
    RYN_FLOOD(g_floodMem, MM_ERR, "meas_man_create2_cmd(): could not get memory for measlist");
    return failAnswer(msg);
  }
  uint32_t magic = byNameNewMagic(l);
  if (magic == 0) {
    RYN_FLOOD(g_floodMagic, MM_ERR, "meas_man_create2_cmd(): could not get magic number");
    destroy(l);
    return failAnswer(msg);
  }
  l->byName = 1;
  ci_msg_t m;
  mm::frame(&m, 0x0511, ci_get16(&msg->srcPid), ci_get32(&msg->handleB), ci_get32(&msg->handleA),
            (uint16_t)(16 + 20 * reserved));
  int rec = 0;
  uint32_t at = 4;
  for (int i = 0; i < nw; i++) {
    l->w[i] = words[i];
    if (words[i] == 0 || words[i] == -1 || words[i] == -2 || words[i] == -4) continue;
    const accepted_t& a = *order[rec];
    seramMeasSetupMeas((meas_addr_t)words[i], raster, &l->h[i], a.size);
    uint8_t* r = m.data + 16 + 20 * rec;
    ci_put16(r, (uint16_t)at);
    ci_put16(r + 2, a.nameIndex);
    ci_put16(r + 4, seramMeasGetLatency(&l->h[i]));
    r[6] = (uint8_t)a.info->dType;
    // The record carries 1/sens and -offset/sens, the slope and intercept of (raw - offset) /
    // sens. With sens 10 and offset 400 these are 0.1 and -40, so a raw 650 gives 25.
    double factor = a.info->sens;
    ci_put32(r + 8, f32Bits(1.0 / factor));
    ci_put32(r + 12, f32Bits(-(double)a.info->offset / factor));
    ci_put32(r + 16, a.info->bitmask);
    at += a.size;
    rec++;
  }
  l->count = (uint16_t)nr;
  l->reqLen = (uint16_t)(4 * nw);
  l->divisor = divisor;
  // With 0 the first raster pass only loads the divisor: a divisor of 3 gives the first copy on
  // pass 4 and then one every third pass.
  l->countdown = 0;
  l->typeBits = type;
  l->raster = raster;
  l->pathMagic = ci_get32(&msg->handleB);
  l->reqPid = l->consumerPid = ci_get16(&msg->srcPid);
  l->fifo = dynkomm_fifo_link(l->pathMagic, app_pid, l->reqPid, raster, slots, block, type & MM_TYPE_LOSSLESS);
  if (l->fifo == nullptr) {
    RYN_FLOOD(g_floodLink, MM_ERR, "meas_man_create2_cmd(): could not link dynkomm fifo");
    // The magic never reached the requester, so it may be reused at once. It is forgotten before
    // the list is freed, or it would still resolve to dead memory.
    byNameForget(magic, false);
    destroy(l);
    return failAnswer(msg);
  }
  l->check.store(MM_CHECK_SERVED);
  ci_put32(m.data, magic);
  ci_put16(m.data + 4, slots);
  ci_put16(m.data + 6, block);
  ci_put16(m.data + 8, type);
  ci_put16(m.data + 10, raster);
  ci_put32(m.data + 12, (uint32_t)nr);
  // The answer is queued before the list is linked, so no copy of this list can precede it. Once
  // linked, the list may be stopped and freed from elsewhere, so it isn't touched afterwards.
  mm::send(&m);
  link(l);
}

// The magic is forgotten first, so a repeated break resolves nothing. The fifo handle is read out
// before stop frees the list, and stop keeps the path because the fifo is unlinked here. A request
// with handleA 0 gets no answer.
void break2(const ci_msg_t* msg) {
  uint32_t found = 0, toFree = 0;
  uint32_t magic = ci_get32(&msg->handleB);
  meas_man_list_t* l = byNameResolve(magic);
  if (l != nullptr) {
    byNameForget(magic, true);
    dynkomm_fifo_t* f = l->fifo;
    uint32_t fifoHandle = f != nullptr ? f->handle : 0;
    found = (uint32_t)stop(l, true);
    if (found != 0) toFree = dynkomm_fifo_unlink(ci_get16(&msg->srcPid), app_pid, fifoHandle);
  }
  if (ci_get32(&msg->handleA) == 0) return;
  ci_msg_t m;
  mm::frame(&m, 0x0513, ci_get16(&msg->srcPid), toFree, ci_get32(&msg->handleA), 4);
  ci_put32(m.data, found);
  mm::send(&m);
}

// The length is tested before the divisor is read, and an answer of 1 or 0 goes out either way.
// The running countdown is kept, so the new divisor takes effect at the next reload.
void speed2(const ci_msg_t* msg) {
  uint32_t ok = 0;
  meas_man_list_t* l = ci_get16(&msg->length) >= 2 ? byNameResolve(ci_get32(&msg->handleB)) : nullptr;
  if (l != nullptr && l->check.load() == MM_CHECK_SERVED) {
    speedOf(l, ci_get16(msg->data), false);
    ok = 1;
  }
  ci_msg_t m;
  mm::frame(&m, 0x0515, ci_get16(&msg->srcPid), ci_get32(&msg->handleB), ci_get32(&msg->handleA), 4);
  ci_put32(m.data, ok);
  mm::send(&m);
}

void state2(const ci_msg_t* msg) {
  if (!stateAnswerAllowed()) return;
  ci_msg_t m;
  mm::frame(&m, 0x0517, ci_get16(&msg->srcPid), ci_get32(&msg->handleB), ci_get32(&msg->handleA), 4);
  ci_put32(m.data, anyOfPid(ci_get32(&msg->handleB)) ? 1 : 0);
  mm::send(&m);
}

// ---- requesting side

namespace {
// Frees a fifo magic reserved for an answer that never became a fifo. A magic that
// names an active fifo of this node is left alone: the answer came from outside.
void freeReserved(uint32_t fifoMagic) {
  if (fifoMagic != 0 && dynkomm_get_fifo(fifoMagic, nullptr) == 2) dynkomm_free_magic_direct(fifoMagic);
}
}  // namespace

// Every path ends in one call of gw_meascreate_reply_measByName, with list magic 0 for failure, so
// the client learns the outcome of each request.
void meas2_create_reply(const ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  uint32_t fifoMagic = ci_get32(&msg->handleA), reqMagic = ci_get32(&msg->handleB);
  uint16_t server = ci_get16(&msg->srcPid);
  if (fifoMagic == 0) {
    RYN_FLOOD(g_floodTarget, MM_ERR, "meas_man_meas2_create_reply(): got magic 0 as target fifo, no chance to tidy up");
    return gw_meascreate_reply_measByName(reqMagic, 0, nullptr, nullptr);
  }
  uint32_t listMagic = len >= 4 ? ci_get32(msg->data) : 0;
  if (listMagic == 0 || len < 12) {
    freeReserved(fifoMagic);
    return gw_meascreate_reply_measByName(reqMagic, 0, nullptr, nullptr);
  }
  const uint8_t* p = msg->data;
  uint16_t slots = ci_get16(p + 4), block = ci_get16(p + 6), type = ci_get16(p + 8), raster = ci_get16(p + 10);
  // The record count must fit the answer's payload.
  bool sound = len >= 16 && ci_get32(p + 12) <= (uint32_t)(len - 16) / 20;
  // A length of 56 holds (56 - 16) / 20 = 2 records, so a count of 3 is not sound and activation
  // isn't tried. The server already runs the list by now, so a failure here sends it a break with
  // handleA 0, which it doesn't answer.
  if (!sound || dynkomm_fifo_activate(fifoMagic, server, raster, slots, block, type & MM_TYPE_LOSSLESS) != fifoMagic) {
    ci_msg_t b;
    mm::frame(&b, 0x0512, server, 0, listMagic, 0);
    mm::send(&b);
    freeReserved(fifoMagic);
    return gw_meascreate_reply_measByName(reqMagic, 0, nullptr, nullptr);
  }
  dynkomm_fifo_t* f = nullptr;
  dynkomm_get_fifo(fifoMagic, &f);
  gw_meascreate_reply_measByName(reqMagic, listMagic, f, p + 12);
}

// handleA is the fifo to free, as break2 sent it, or 0. The client is told the result of freeing
// it here, not the found flag in the payload.
void break2_reply(const ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 4) return;
  uint32_t h = ci_get32(&msg->handleA);
  uint32_t result = 0;
  // Only a sink that the answering node feeds is freed, never a fifo this node produces.
  dynkomm_fifo_t* f = nullptr;
  if (h != 0 && dynkomm_get_fifo(h, &f) == 1 && f->producerPid != app_pid &&
      f->producerPid == ci_get16(&msg->srcPid))
    result = (uint32_t)dynkomm_fifo_free(h);
  gw_service_reply_meas2(ci_get32(&msg->handleB), result);
}

void speed2_reply(const ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 4) return;
  if (ci_get32(&msg->handleB) != 0) gw_service_reply_meas2(ci_get32(&msg->handleB), ci_get32(msg->data));
}

void state2_reply(const ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 4) return;
  gw_meas_state_reply(ci_get16(&msg->srcPid), ci_get32(msg->data));
}

}  // namespace mm

// Reserves the receiving fifo first, so that the request can name it and the answer can find it. 1
// means the command was queued; on 0 nothing stays reserved. nameListLen must include the last
// name's zero byte, or the server drops that name.
uint16_t meas_man_create2(uint32_t requestMagic, const char* names, uint16_t pid, uint16_t raster, uint16_t divisor,
                          uint16_t nameListLen, uint16_t nameCount, uint16_t fifoSlots, uint16_t typeBits) {
  if (names == nullptr || nameListLen > MEAS_MAN_NAMELIST_MAX) return 0;
  uint32_t fifo = dynkomm_fifo_reserve(pid);
  if (fifo == 0) return 0;
  ci_msg_t m;
  mm::frame(&m, 0x0510, pid, requestMagic, fifo, (uint16_t)(12 + nameListLen));
  ci_put16(m.data, raster);
  ci_put16(m.data + 2, divisor);
  ci_put16(m.data + 4, nameListLen);
  ci_put16(m.data + 6, nameCount);
  ci_put16(m.data + 8, fifoSlots);
  ci_put16(m.data + 10, typeBits);
  memcpy(m.data + 12, names, nameListLen);
  if (comint_put_cmd(&m, 1) != 0) return 1;
  dynkomm_free_magic_direct(fifo);
  return 0;
}

uint32_t htonl_float(uint32_t pattern) {
  uint32_t out;
  ci_put32(&out, pattern);
  return out;
}
