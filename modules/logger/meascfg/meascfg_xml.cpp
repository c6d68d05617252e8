// XML measurement configuration: measAppXmlLoad reads "cfg:/m0N.xml" (root AcqInfo with
// its blocks, copy sequences, conditions and telemetry settings) and the optional
// "cfg:/no_check.xml" (the source project name) into a MeasConfiguration_t.
//
// Every error is a thrown message text; the configuration under construction is freed
// by the reader unless it was handed out. Indexes from the document are checked against
// their counts in both directions before anything is written.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/channels/chan_data.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/meascfg/meascfg.h"
#include "modules/syslog/syslog.h"
#include "modules/xml/xml.h"

// Errors logged with this level come from the catch blocks of getConfig and from
// meas_app_xml_load; the parsing methods themselves throw and do not log.
#define MX_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define MX_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define MX_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

namespace {

// These three limits size m_seqs, Seq::adr and m_seen, and the range checks on num_seqs, num and
// num_blocks use the same names. Changing a limit therefore moves the array and its check
// together.
#define MX_MAX_SEQS 20
#define MX_MAX_ADRS 200
#define MX_MAX_BLOCKS 255

// An element opens with one of two token types, depending on whether attributes follow its name,
// so both count as a start.
bool isStart(const XmlTok_t& t) { return t.type == XML_TOK_START || t.type == XML_TOK_START_ATTR; }
// A token may come without a name; the null test keeps strcmp from being called on it.
bool named(const XmlTok_t& t, const char* n) { return t.name && strcmp(t.name, n) == 0; }

}  // namespace

// Reader for one configuration, used once: getConfig allocates the scanners, parsers and result
// without releasing earlier ones. The parsers write into the scratch members, so the object must
// stay at its address while they exist; copying is deleted for that reason too. Each method copies
// out the scratch values it needs before another parse can overwrite them.
class measAppXmlLoad {
 public:
  measAppXmlLoad() = default;
  ~measAppXmlLoad();
  measAppXmlLoad(const measAppXmlLoad&) = delete;
  measAppXmlLoad& operator=(const measAppXmlLoad&) = delete;
  MeasConfiguration_t* getConfig(uint32_t kind, const char* xml, const char* noCheck);

 private:
  // One copy sequence while its block is being read. Entries of adr that the document leaves out
  // stay 0, because readCopySeq clears the record first.
  struct Seq {
    int32_t num, size, align;
    uint8_t defined;
    uint32_t adr[MX_MAX_ADRS];
  };

  void buildParsers();
  void readConfig();
  void readBlock();
  void readCopySeq(int32_t numSeqs);
  void buildRequest(BlkInfo_t* b, int32_t idx);
  void readCondition();
  void readTeleInfo();
  void readNoCheck();
  void skip(XmlScan* scan, XmlTok_t* t);
  void finish();

  // The scanners and parsers are owned here and start as null, so the destructor also works after
  // a throw in the middle of buildParsers.
  XmlScan* m_scan = nullptr;
  XmlScan* m_scanNc = nullptr;
  XmlVTabParser* m_rasterTab = nullptr;
  XmlVTabParser* m_modeTab = nullptr;
  XmlTagParser* m_acq = nullptr;
  XmlTagParser* m_name = nullptr;
  XmlTagParser* m_glob = nullptr;
  XmlTagParser* m_pre = nullptr;
  XmlTagParser* m_tele = nullptr;
  XmlTagParser* m_block = nullptr;
  XmlTagParser* m_seq = nullptr;
  XmlTagParser* m_adr = nullptr;
  XmlTagParser* m_cond = nullptr;
  // Owned by the reader until getConfig hands it out and sets it to null; while it is set, the
  // destructor frees it.
  MeasConfiguration_t* m_cfg = nullptr;
  int16_t m_numBlocks = 0, m_numConds = 0;
  // scratch attribute values
  char m_str[MEAS_CFG_TEXT_LEN] = {};
  // The meaning of a slot depends on the parser that ran last: m_v[0] is the align value after
  // m_seq, the index after m_block and the address index after m_adr.
  int32_t m_v[8] = {};
  uint32_t m_u[4] = {};
  float m_f = 0;
  // Shared by the blocks in turn: readBlock clears it, readCopySeq fills it and buildRequest turns
  // it into request words.
  Seq m_seqs[MX_MAX_SEQS] = {};
  uint8_t m_seen[MX_MAX_BLOCKS] = {};  // 0 not defined, 1 loaded, 2 without channel
};

// Runs after success and failure alike. On success m_cfg is already null, so the configuration
// given to the caller is not touched.
measAppXmlLoad::~measAppXmlLoad() {
  delete m_scan;
  delete m_scanNc;
  delete m_acq;
  delete m_name;
  delete m_glob;
  delete m_pre;
  delete m_tele;
  delete m_block;
  delete m_seq;
  delete m_adr;
  delete m_cond;
  delete m_rasterTab;
  delete m_modeTab;
  meas_app_free_MEASConfiguration(m_cfg);
}

// Binds each attribute name to a scratch member and its size. The last argument marks an attribute
// as optional; an absent optional one leaves its member as it was, so the methods that use such
// parsers preset those members. The number given to each XmlTagParser matches the attributes added
// to it and has to follow when one is added.
void measAppXmlLoad::buildParsers() {
  m_rasterTab = new XmlVTabParser(19);
  for (const MeasRasterName_t& r : meas_app_rasterNames) m_rasterTab->addPair(r.text, r.index);
  // The pair values end up in tc->mode, so ETHERNET is stored as 2.
  m_modeTab = new XmlVTabParser(3);
  m_modeTab->addPair("VEXA", 0);
  m_modeTab->addPair("GSM", 1);
  m_modeTab->addPair("ETHERNET", 2);

  m_acq = new XmlTagParser(5);
  m_acq->addAttribute("ident", m_str, sizeof m_str, XML_TYPE_STRING, false);
  m_acq->addAttribute("num_blocks", &m_numBlocks, sizeof m_numBlocks, XML_TYPE_INT, false);
  m_acq->addAttribute("num_conditions", &m_numConds, sizeof m_numConds, XML_TYPE_INT, false);
  m_acq->addAttribute("version", &m_v[0], sizeof m_v[0], XML_TYPE_INT, false);
  m_acq->addAttribute("protocol", &m_v[1], sizeof m_v[1], XML_TYPE_INT, false);
  m_name = new XmlTagParser(1);
  m_name->addAttribute("name", m_str, sizeof m_str, XML_TYPE_STRING, false);
  m_glob = new XmlTagParser(1);
  m_glob->addAttribute("idx", &m_v[0], sizeof m_v[0], XML_TYPE_INT, false);
  m_pre = new XmlTagParser(1);
  m_pre->addAttribute("time", &m_f, sizeof m_f, XML_TYPE_FLOAT, false);
  m_tele = new XmlTagParser(8);
  m_tele->addAttribute("baudrate", &m_u[0], sizeof m_u[0], XML_TYPE_UINT, false);
  // The size is one byte although the target is an int32_t. The other bytes keep their old
  // content, which is why readTeleInfo zeroes the slot before parsing.
  m_tele->addAttribute("pause", &m_v[0], 1, XML_TYPE_UINT, false);
  m_tele->addAttribute("projectCode", &m_u[1], sizeof m_u[1], XML_TYPE_HEX, false);
  m_tele->addAttribute("SoftwareID", &m_v[1], 1, XML_TYPE_HEX, false);
  m_tele->addAttribute("TelePort", &m_v[2], 2, XML_TYPE_UINT, true);
  m_tele->addAttribute("TeleIp", m_str, sizeof m_str, XML_TYPE_STRING, true);
  m_tele->addAttribute("DataRate", &m_u[2], sizeof m_u[2], XML_TYPE_UINT, true);
  m_tele->addAttributeVTab("TelemetrieMode", m_modeTab, &m_v[3], sizeof m_v[3], true);
  m_block = new XmlTagParser(8);
  m_block->addAttribute("name", m_str, sizeof m_str, XML_TYPE_STRING, false);
  m_block->addAttribute("idx", &m_v[0], sizeof m_v[0], XML_TYPE_INT, false);
  m_block->addAttribute("num_seqs", &m_v[1], sizeof m_v[1], XML_TYPE_INT, false);
  m_block->addAttribute("true_div", &m_v[2], sizeof m_v[2], XML_TYPE_INT, false);
  m_block->addAttribute("false_div", &m_v[3], sizeof m_v[3], XML_TYPE_INT, false);
  // Translates the raster text into its index at parse time, so a name missing from the table,
  // such as R3ms, already fails in the parser.
  m_block->addAttributeVTab("Raster", m_rasterTab, &m_v[4], sizeof m_v[4], false);
  m_block->addAttribute("cond_id", &m_v[5], sizeof m_v[5], XML_TYPE_INT, true);
  m_block->addAttribute("tele_blk", &m_v[6], sizeof m_v[6], XML_TYPE_INT, true);
  m_seq = new XmlTagParser(4);
  m_seq->addAttribute("align", &m_v[0], sizeof m_v[0], XML_TYPE_INT, false);
  m_seq->addAttribute("size", &m_v[1], sizeof m_v[1], XML_TYPE_INT, false);
  m_seq->addAttribute("num", &m_v[2], sizeof m_v[2], XML_TYPE_INT, false);
  m_seq->addAttribute("idx", &m_v[3], sizeof m_v[3], XML_TYPE_INT, false);
  m_adr = new XmlTagParser(2);
  m_adr->addAttribute("adr", &m_u[0], sizeof m_u[0], XML_TYPE_HEX, false);
  m_adr->addAttribute("idx", &m_v[0], sizeof m_v[0], XML_TYPE_INT, false);
  m_cond = new XmlTagParser(4);
  m_cond->addAttribute("adr", &m_u[0], sizeof m_u[0], XML_TYPE_HEX, false);
  m_cond->addAttribute("idx", &m_v[0], sizeof m_v[0], XML_TYPE_INT, false);
  m_cond->addAttribute("size", &m_v[1], sizeof m_v[1], XML_TYPE_INT, false);
  m_cond->addAttribute("pretrigger", &m_v[2], sizeof m_v[2], XML_TYPE_INT, false);
}

// Skips the element whose start token was just taken.
void measAppXmlLoad::skip(XmlScan* scan, XmlTok_t* t) {
  // The name is the parser's and goes with it when the document breaks on the way.
  char name[64];
  snprintf(name, sizeof name, "%s", t->name ? t->name : "");
  // Moves the scanner past the matching end tag. The callers' loops depend on this: they take the
  // next end token they meet as the end of their own element.
  if (scan->scanOverTag(t) < 0) throw XmlError("could not skip element", name, scan);
}

// Reads the root element and sends each child to its handler. A handler must consume its element
// completely, end tag included, because the first end token seen in the second loop is taken as
// the end of AcqInfo.
void measAppXmlLoad::readConfig() {
  XmlTok_t t;
  XmlScan::resetToken(&t);
  for (;;) {
    m_scan->getTok(&t);
    if (t.type == XML_TOK_EOF) throw XmlError("AcqInfo not found", m_scan);
    // An AcqInfo without attributes has the other start type and is passed over, so such a
    // document ends with "AcqInfo not found".
    if (t.type == XML_TOK_START_ATTR && named(t, "AcqInfo")) break;
  }
  m_str[0] = 0;
  // XML_TOK_ATTR_END means that the tag stays open for children. A root closed with "/>" is
  // refused here, even with zero blocks.
  if (m_acq->parse(m_scan) != XML_TOK_ATTR_END) throw XmlError("/> expected", m_scan);
  memcpy(m_cfg->ident, m_str, sizeof m_cfg->ident);
  m_cfg->protocol = (uint16_t)m_v[1];
  if (m_numBlocks < 0) throw XmlError("negative block count");
  // The limit of 255 keeps each accepted block index inside m_seen, which finish and buildRequest
  // access without a further check.
  if (m_numBlocks > MX_MAX_BLOCKS) throw XmlError("too many blocks");
  if (m_numConds < 0) throw XmlError("negative condition count");
  if (m_numConds > MEAS_MAX_CONDITIONS) throw XmlError("too many conditions");
  // With a count of 0 the array stays null. No block can be stored then, because readBlock refuses
  // each index that is not below m_numBlocks.
  if (m_numBlocks > 0) {
    m_cfg->blocks = (BlkInfo_t*)calloc((size_t)m_numBlocks, sizeof(BlkInfo_t));
    if (!m_cfg->blocks) throw XmlError("out of memory");
  }
  if (m_numConds > 0) {
    m_cfg->conds = (BlkInfo_t*)calloc((size_t)m_numConds, sizeof(BlkInfo_t));
    if (!m_cfg->conds) throw XmlError("out of memory");
  }
  // Taken from the attribute, unlike blockCount, which finish sets after counting the usable
  // blocks.
  m_cfg->condCount = (uint16_t)m_numConds;
  memset(m_seen, 0, sizeof m_seen);

  for (;;) {
    m_scan->getTok(&t);
    if (t.type == XML_TOK_EOF) throw XmlError("end tag of AcqInfo expected", m_scan);
    if (t.type == XML_TOK_END) break;
    if (!isStart(t)) continue;
    if (named(t, "AsapName") || named(t, "PstName") || named(t, "UserInfo")) {
      char* dst = named(t, "AsapName") ? m_cfg->asapName : named(t, "PstName") ? m_cfg->pstName : m_cfg->userInfo;
      // These elements must be written in the empty form. With a separate end tag, as in <AsapName
      // name="a"></AsapName>, that tag would be left over and taken for the end of AcqInfo.
      if (m_name->parse(m_scan) != XML_TOK_EMPTY_END) throw XmlError("/> expected", m_scan);
      memcpy(dst, m_str, MEAS_CFG_TEXT_LEN);
    } else if (named(t, "GlobStartCond")) {
      if (m_glob->parse(m_scan) != XML_TOK_EMPTY_END) throw XmlError("/> expected", m_scan);
      // Checked before the shift in the next statement, which a negative index would make
      // undefined.
      if (m_v[0] < 0 || m_v[0] >= MEAS_MAX_CONDITIONS) throw XmlError("global start condition index out of range", m_scan);
      // Index 3 gives the mask 0x8. A second GlobStartCond replaces the mask and does not add to
      // it.
      m_cfg->globStartMask = 1ull << m_v[0];
      m_cfg->globCond = 1;
    } else if (named(t, "PreTriggerTime")) {
      if (m_pre->parse(m_scan) != XML_TOK_EMPTY_END) throw XmlError("/> expected", m_scan);
      m_cfg->pretriggerTime = m_f;
    } else if (named(t, "TeleInfo")) {
      readTeleInfo();
    } else if (named(t, "Block")) {
      readBlock();
    } else if (named(t, "Condition")) {
      readCondition();
    } else {
      skip(m_scan, &t);
    }
  }
}

// Reads the telemetry settings and their optional channel children. The values go into the
// configuration after the end tag, but channels are attached as they are read; the destructor
// frees the whole if a later step throws.
void measAppXmlLoad::readTeleInfo() {
  // A repeated TeleInfo reuses the existing record. Its address and port survive if the later
  // element has no TeleIp.
  if (!m_cfg->tele) {
    m_cfg->tele = (MeasTeleCfg_t*)calloc(1, sizeof(MeasTeleCfg_t));
    if (!m_cfg->tele) throw XmlError("out of memory");
    m_cfg->teleLen = sizeof(MeasTeleCfg_t);
  }
  MeasTeleCfg_t* tc = m_cfg->tele;
  m_str[0] = 0;
  // Clears the optional values and the upper bytes of the slots that the parser fills only partly,
  // so nothing remains from an element read earlier.
  m_v[0] = m_v[1] = m_v[2] = m_v[3] = 0;
  m_u[2] = 0;
  int r = m_tele->parse(m_scan);
  // The attributes are kept before the children are read: a channel reuses the scratch.
  uint32_t baud = m_u[0], project = m_u[1], rate = m_u[2];
  uint8_t pause = (uint8_t)m_v[0], sw = (uint8_t)m_v[1];
  uint16_t port = (uint16_t)m_v[2];
  int32_t mode = m_v[3];
  char ip[64];
  bool haveIp = m_str[0] != 0;
  // If no terminator lies within the first 64 bytes, strnlen returns 64 and the text is refused;
  // otherwise ipLen + 1 bytes, terminator included, fit into ip.
  size_t ipLen = strnlen(m_str, sizeof ip);
  if (ipLen >= sizeof ip) throw XmlError("TeleIp is no IPv4 address", m_scan);
  memcpy(ip, m_str, ipLen + 1);
  // The empty form has no children and no end tag, so looking for one here would run into the rest
  // of the document.
  if (r == XML_TOK_ATTR_END) {
    XmlTok_t t;
    XmlScan::resetToken(&t);
    for (;;) {
      m_scan->getTok(&t);
      if (t.type == XML_TOK_EOF) throw XmlError("end tag of TeleInfo expected", m_scan);
      if (t.type == XML_TOK_END) break;
      if (!isStart(t)) continue;
      // Picks the destination by element name; elements with another name give null and are
      // skipped whole.
      ChanData** slot = named(t, "lapdist")   ? &tc->lapDist
                        : named(t, "GPSLat")  ? &tc->gpsLat
                        : named(t, "GPSLong") ? &tc->gpsLong
                        : named(t, "StartCond") ? &tc->startCond
                                                : nullptr;
      if (!slot) {
        skip(m_scan, &t);
        continue;
      }
      // The new channel is built before the old one is deleted. If the constructor throws, the
      // slot still holds a valid pointer; if an element is repeated, the last one wins without a
      // leak.
      ChanData* c = new ChanData(m_scan, &t);
      delete *slot;
      *slot = c;
    }
  }
  tc->baudRate = baud;
  tc->dataRate = rate;
  tc->projectCode = project;
  tc->pause = pause;
  tc->softwareId = sw;
  tc->mode = (uint8_t)mode;
  // The port is stored together with the address, so a TelePort without a TeleIp has no effect.
  if (haveIp) {
    in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1) throw XmlError("TeleIp is no IPv4 address", ip, m_scan);
    // inet_pton delivers the address in network byte order, and it is kept that way.
    tc->ipAddr = a.s_addr;
    tc->port = port;
  }
}

// Reads one block and its copy sequences, then has buildRequest assemble the request. The header
// values are copied into locals or the block before the children are read, since m_seq and m_adr
// reuse the same scratch.
void measAppXmlLoad::readBlock() {
  // Marks the optional attributes as absent. For tele_blk the cast to uint16_t below turns -1 into
  // 0xFFFF; for cond_id, -1 leads to an empty start mask.
  m_v[5] = m_v[6] = -1;
  int r = m_block->parse(m_scan);
  if (r != XML_TOK_ATTR_END) throw XmlError("> expected", m_scan);
  int32_t idx = m_v[0], numSeqs = m_v[1], condId = m_v[5];
  // Passing this check also proves that m_cfg->blocks was allocated, because the count must be
  // above 0.
  if (idx < 0 || idx >= m_numBlocks) throw XmlError("block index too high", m_scan);
  if (numSeqs > MX_MAX_SEQS) throw XmlError("too many copy sequences", m_scan);
  if (numSeqs < 0) throw XmlError("negative copy sequence count", m_scan);
  // The bound is the fixed maximum and not num_conditions; -1 is let through as "no condition".
  if (condId != -1 && (condId < 0 || condId >= MEAS_MAX_CONDITIONS)) throw XmlError("condition index out of range", m_scan);
  BlkInfo_t* b = &m_cfg->blocks[idx];
  // A block index that occurs twice starts again from zero, so the later element replaces the
  // earlier one entirely.
  memset(b, 0, sizeof *b);
  // Ids count from 1 and come from the document index, so they stay the same when finish moves
  // blocks together.
  b->blockId = (uint16_t)(idx + 1);
  b->teleBlk = (uint16_t)m_v[6];
  memcpy(b->name, m_str, sizeof b->name);
  b->trueDiv = (uint16_t)m_v[2];
  b->falseDiv = (uint16_t)m_v[3];
  b->raster = (uint32_t)m_v[4];
  b->mode = 1;
  b->startMask = condId >= 0 ? 1ull << condId : 0;
  // Without this, sequences of the previous block would still be marked as defined and end up in
  // this block's request.
  memset(m_seqs, 0, sizeof m_seqs);
  XmlTok_t t;
  XmlScan::resetToken(&t);
  for (;;) {
    m_scan->getTok(&t);
    if (t.type == XML_TOK_EOF) throw XmlError("end tag of Block expected", m_scan);
    if (t.type == XML_TOK_END) break;
    if (!isStart(t)) continue;
    if (named(t, "CopySeq"))
      readCopySeq(numSeqs);
    else
      skip(m_scan, &t);
  }
  buildRequest(b, idx);
}

void measAppXmlLoad::readCopySeq(int32_t numSeqs) {
  if (m_seq->parse(m_scan) != XML_TOK_ATTR_END) throw XmlError("> expected", m_scan);
  int32_t align = m_v[0], size = m_v[1], num = m_v[2], idx = m_v[3];
  // numSeqs has been limited to 20 by readBlock, so this check also keeps the index inside m_seqs.
  if (idx < 0 || idx >= numSeqs) throw XmlError("CopySeq index too high", m_scan);
  if (num > MX_MAX_ADRS) throw XmlError("too many addresses", m_scan);
  if (num < 0) throw XmlError("negative address count", m_scan);
  // The size is later stored in one byte of valSize, hence the limit of 255.
  if (size < 0 || size > 255) throw XmlError("copy sequence size out of range", m_scan);
  Seq& s = m_seqs[idx];
  // Drops an earlier sequence of the same index and sets addresses that may not be listed to 0.
  memset(&s, 0, sizeof s);
  s.num = num;
  s.size = size;
  s.align = align;
  s.defined = 1;
  XmlTok_t t;
  XmlScan::resetToken(&t);
  for (;;) {
    m_scan->getTok(&t);
    if (t.type == XML_TOK_EOF) throw XmlError("end tag of CopySeq expected", m_scan);
    if (t.type == XML_TOK_END) break;
    if (!isStart(t)) continue;
    if (!named(t, "adr")) {
      skip(m_scan, &t);
      continue;
    }
    if (m_adr->parse(m_scan) != XML_TOK_EMPTY_END) throw XmlError("/> expected", m_scan);
    // num is at most 200 here, so an accepted index lies inside adr.
    if (m_v[0] < 0 || m_v[0] >= num) throw XmlError("address index too high", m_scan);
    s.adr[m_v[0]] = m_u[0];
  }
}

// Request words of the block from its copy sequences in index order.
void measAppXmlLoad::buildRequest(BlkInfo_t* b, int32_t idx) {
  // Counts first and writes later: one word closes the whole request, and each sequence takes its
  // addresses plus a size word and a closing 0. Two sequences with 2 and 1 addresses need 1 + 4 +
  // 3 = 8 words.
  uint32_t need = 1, chans = 0;
  for (const Seq& s : m_seqs)
    if (s.defined) {
      need += (uint32_t)s.num + 2;
      chans += (uint32_t)s.num;
    }
  // Must come before the writing loop, which stores into b->req without checking w.
  if (need > MEAS_REQ_WORDS) {
    char msg[80];
    snprintf(msg, sizeof msg, "block %d: request of %u words exceeds %d", (int)idx, need, MEAS_REQ_WORDS);
    throw XmlError(msg);
  }
  // Sequences with num 0 count as defined but add no channel. A block made up of nothing else gets
  // 2 and is dropped by finish.
  m_seen[idx] = chans ? 1 : 2;
  if (!chans) return;
  const Seq* first = m_seqs[0].defined && m_seqs[0].num > 0 ? &m_seqs[0] : nullptr;
  // Takes the lowest index that has an address. Since chans is above 0 at this point, one is found
  // and first is not null below.
  for (int i = 0; !first && i < MX_MAX_SEQS; i++)
    if (m_seqs[i].defined && m_seqs[i].num > 0) first = &m_seqs[i];
  // The top byte of the block's first address becomes its pid: 0x11000010 gives 0x11.
  b->pid = (uint16_t)(first->adr[0] >> 24);
  uint32_t w = 0, c = 0;
  for (const Seq& s : m_seqs) {
    if (!s.defined) continue;
    // The sign carries the alignment: align 4 with size 4 gives -4, align 1 with size 4 gives 4.
    b->req[w++] = s.align == s.size ? -s.size : s.size;
    for (int32_t i = 0; i < s.num; i++) {
      // The top byte is removed from each address, so 0x11000104 is stored as 0x000104; the block
      // keeps just the pid taken above.
      b->req[w++] = (int32_t)(s.adr[i] & 0xFFFFFF);
      b->valSize[c++] = (uint8_t)s.size;
    }
    b->req[w++] = 0;
  }
  // This second 0 ends the list of sequences. One sequence of size 4 with addresses 1 and 2
  // becomes -4, 1, 2, 0, 0.
  b->req[w++] = 0;
  // The length is in bytes: five words give 20.
  b->reqLen = 4 * w;
  b->chanCount = c;
  // Comes last, when the request, its length and the raster are in place.
  meas_app_finishBlock(b);
}

// Fills one condition as a block record of its own with fixed raster, mode and divisors. The start
// mask holds the bit of its own index, the same bit a block selects through cond_id.
void measAppXmlLoad::readCondition() {
  if (m_cond->parse(m_scan) != XML_TOK_EMPTY_END) throw XmlError("/> expected", m_scan);
  int32_t idx = m_v[0], size = m_v[1];
  if (idx < 0 || idx >= m_numConds) throw XmlError("block index too high", m_scan);
  if (size < 0 || size > 255) throw XmlError("condition size out of range", m_scan);
  BlkInfo_t* b = &m_cfg->conds[idx];
  // As with blocks, a repeated index replaces the earlier record.
  memset(b, 0, sizeof *b);
  b->blockId = 0;
  // The name counts from 1 while the index counts from 0.
  snprintf(b->name, sizeof b->name, "CondBlk #%d", (int)idx + 1);
  b->raster = 3;
  b->mode = 0;
  b->trueDiv = 1;
  b->falseDiv = 1;
  b->extra = 0;
  b->teleBlk = MEAS_TELE_BLK_NONE;
  b->startMask = 1ull << idx;
  meas_app_setCondRequest(b, m_u[0], (uint32_t)size);
  b->pretrigger = (uint16_t)m_v[2];
  meas_app_finishBlock(b);
}

// Looks for the project name in the second document. Finding none is not an error: the method
// returns and sourceName stays empty.
void measAppXmlLoad::readNoCheck() {
  XmlTok_t t;
  XmlScan::resetToken(&t);
  for (;;) {
    m_scanNc->getTok(&t);
    if (t.type == XML_TOK_EOF) return;
    // A root without attributes is accepted under any name, one with attributes only as
    // UncheckedContent. Other elements with attributes are passed over, so <X a="1"> leads to the
    // end of the document without a name.
    bool root = t.type == XML_TOK_START || (t.type == XML_TOK_START_ATTR && named(t, "UncheckedContent"));
    if (!root) continue;
    if (t.type == XML_TOK_START_ATTR) {
      m_scanNc->getTok(&t);  // its attributes are not read
      if (t.type == XML_TOK_EMPTY_END) return;
    }
    break;
  }
  for (;;) {
    m_scanNc->getTok(&t);
    if (t.type == XML_TOK_EOF || t.type == XML_TOK_END) return;
    if (!isStart(t)) continue;
    if (named(t, "HalvoProjectFileName")) {
      m_str[0] = 0;
      if (m_name->parse(m_scanNc) != XML_TOK_EMPTY_END) throw XmlError("/> expected", m_scanNc);
      memcpy(m_cfg->sourceName, m_str, sizeof m_cfg->sourceName);
    } else {
      skip(m_scanNc, &t);
    }
  }
}

// Leaves out blocks the document never defined or that request no channel, then checks
// the whole configuration.
void measAppXmlLoad::finish() {
  uint16_t n = 0;
  for (int32_t i = 0; i < m_numBlocks; i++) {
    if (m_seen[i] == 0) {
      syslogx(MX_WARN, "block %d not defined", (int)i);
      continue;
    }
    if (m_seen[i] == 2) {
      syslogx(MX_WARN, "block %d has no channel", (int)i);
      continue;
    }
    // Moves a usable block down over the gaps. n never exceeds i, so a block that is still to be
    // visited is not overwritten.
    if (n != i) m_cfg->blocks[n] = m_cfg->blocks[i];
    n++;
  }
  m_cfg->blockCount = n;
  // Needs the final blockCount, so it runs after the compaction. A non-null result is the error
  // text.
  if (const char* m = meas_app_checkConfig(m_cfg)) throw XmlError(m);
}

// Runs the steps in their required order: scanner, parsers, document, final check, then the
// optional second document. Errors are logged with the one-based number and thrown on; the
// configuration stays in m_cfg and goes with the reader.
MeasConfiguration_t* measAppXmlLoad::getConfig(uint32_t kind, const char* xml, const char* noCheck) {
  int k = (int)kind + 1;
  try {
    m_cfg = (MeasConfiguration_t*)calloc(1, sizeof *m_cfg);
    if (!m_cfg) throw XmlError("out of memory");
    // A kind beyond the table gets a null file name, so cfg_meas is not read out of bounds.
    m_scan = new XmlScan(xml ? xml : "", kind < CFG_MEAS_KINDS ? cfg_meas[kind].xmlCfg : nullptr);
    buildParsers();
    readConfig();
    finish();
  } catch (const char* msg) {
    syslogx(MX_ERR, "measAppXmlLoad(%d): %s", k, msg);
    throw;
  } catch (const std::bad_alloc&) {
    syslogx(MX_ERR, "measAppXmlLoad(%d): %s", k, "out of memory");
    // Turns the allocation failure into a message text, the same kind of exception as the parse
    // errors.
    throw "out of memory";
  }
  // Optional as a document, but once given it must be readable: an error in it rejects the
  // configuration already loaded.
  if (noCheck) {
    try {
      m_scanNc = new XmlScan(noCheck, "cfg:/no_check.xml");
      readNoCheck();
    } catch (const char* msg) {
      syslogx(MX_ERR, "measAppXmlLoad(%d): no_check.xml %s", k, msg);
      throw;
    } catch (const std::bad_alloc&) {
      syslogx(MX_ERR, "measAppXmlLoad(%d): no_check.xml %s", k, "out of memory");
      throw "out of memory";
    }
  }
  syslogx(MX_INFO, "Configuration based on: %s", m_cfg->sourceName);
  MeasConfiguration_t* cfg = m_cfg;
  // Gives up ownership; otherwise the destructor would free what the caller receives.
  m_cfg = nullptr;
  return cfg;
}

// Entry point that turns each failure into null, so no exception reaches the caller. A non-null
// result belongs to the caller, who releases it with meas_app_free_MEASConfiguration.
MeasConfiguration_t* meas_app_xml_load(uint32_t kind, const char* xml, const char* noCheck) {
  measAppXmlLoad* r = new (std::nothrow) measAppXmlLoad();
  MeasConfiguration_t* cfg = nullptr;
  if (r) {
    try {
      cfg = r->getConfig(kind, xml, noCheck);
    } catch (...) {
      cfg = nullptr;
    }
    // Runs after success and failure; after a failure it also frees the partly built
    // configuration.
    delete r;
  }
  if (!cfg) syslogx(MX_ERR, "meas_app_xml_load(): parsing logging configuration failed, no measurement for M0%d", (int)kind + 1);
  return cfg;
}
