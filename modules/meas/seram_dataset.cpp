// Data set files, the dataset identification (Data ID) and the scrutineering record.
//
// A data set file is a 256-byte header (CRC-32 of the header, magic, version, one block
// descriptor with the data's CRC-32, the EPK) followed by the data; a bare page image
// (starting with the area's start text) is accepted too. The Data ID is SHA-1 over the
// active page's payload without the excluded ranges (by default the free texts), so two
// devices with the same values show the same Data ID whatever their comments say.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"
#include "modules/util/checksum.h"
#include "platform/rtos/rtos.h"

// Writes and reads data set files, computes a SHA-1 identification of the active page and puts it
// into an XML record. A file is accepted once its header and data checks pass, or as a bare image
// recognised by its start text. For the identification, exclusions are collected first, then
// seramDataIdGenerateIncludeList turns them into the complementary ranges, and seramDataIdGet
// hashes those ranges. The two static lists and their flags carry this state between calls,
// without a lock. The shell command uses the finished identification and needs the include list to
// exist by then.
#define L2_CRIT (SYSLOG_LOCAL2 | SYSLOG_CRIT)
#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define L2_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define L2_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

// ------------------------------------------------------------ data set files
#define DSF_HEAD_SIZE 256u
#define DSF_MAGIC 0x53455241u
#define DSF_VERSION 0x01000000u
#define DSF_TYPE_DATASET 0x4453414Du
// The EPK text fills the second half of the header: 128 + 127 = 255, which leaves the last byte
// for a terminator.
#define DSF_EPK_AT 128u
#define DSF_EPK_MAX 127u

// Returns the state as crc32_update leaves it, with no final inversion here. Writer and reader
// both use this function, so changing it would make existing files unreadable.
static uint32_t crc32Of(const void* data, uint32_t length) {
  uint32_t state = 0xFFFFFFFFu;
  crc32_update(data, length, &state);
  return state;
}

static uint32_t getLe32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
// Stores the low byte first whatever the byte order of the host: 0x01020304 becomes 04 03 02 01.
static void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Builds the complete header in memory, then writes header and data. Length 0 is allowed, even
// with a null data pointer, and gives a file with just the header. After a failed write the
// incomplete file stays at path, and the result is -1.
int seram_StoreToFile(const char* path, const void* data, uint32_t length) {
  if (path == nullptr) {
    syslogx(L2_ERR, "seram_StoreToFile: NULL file path pointer");
    return -1;
  }
  if (length > SERAM_PAGE_SIZE) {
    syslogx(L2_CRIT, "seram_StoreToFile: Buffer (%u bytes) bigger than the DataPage (%u bytes)!", length,
            (unsigned)SERAM_PAGE_SIZE);
    return -1;
  }
  if (data == nullptr && length > 0) return -1;
  uint8_t head[DSF_HEAD_SIZE];
  // Gives the unused header bytes a fixed value. They are covered by the header CRC, so they must
  // not be left uninitialised.
  memset(head, 0x40, sizeof head);
  putLe32(head + 4, DSF_MAGIC);
  putLe32(head + 8, DSF_VERSION);
  // Number of data blocks; seram_LoadFromFile accepts no other value than 1. The descriptor of
  // that block follows: file offset, length, type and CRC.
  putLe32(head + 12, 1);
  putLe32(head + 16, DSF_HEAD_SIZE);
  putLe32(head + 20, length);
  putLe32(head + 24, DSF_TYPE_DATASET);
  putLe32(head + 28, crc32Of(data, length));
  const char* epk = seramGetEPKPtr();
  // The bound of 33 characters keeps the scan within the EPK field, even if its terminator is
  // missing.
  size_t epkLen = strnlen(epk, SERAM_EPK_LEN + 1);
  if (epkLen > DSF_EPK_MAX) {
    syslogx(L2_WARN, "seram_StoreToFile: EPK size excedeed (%u) truncated to %u", (unsigned)epkLen, DSF_EPK_MAX);
    epkLen = DSF_EPK_MAX;
  }
  memcpy(head + DSF_EPK_AT, epk, epkLen);
  head[DSF_EPK_AT + epkLen] = 0;
  head[255] = 0;
  // Has to be the last change to the header, since it covers bytes 4 to 255. The CRC's own four
  // bytes are left out.
  putLe32(head, crc32Of(head + 4, DSF_HEAD_SIZE - 4));

  FILE* f = rtosFopen(path, "wb");
  if (f == nullptr) {
    syslogx(L2_WARN, "seram_StoreToFile: fopen() failed on %s", path);
    return -1;
  }
  int result = 0;
  size_t n = fwrite(head, 1, sizeof head, f);
  if (n != sizeof head) {
    syslogx(L2_WARN, "seram_StoreToFile: fwrite() Head size mismatch! writen=0x%x expected=0x%x", (unsigned)n,
            (unsigned)sizeof head);
    result = -1;
  }
  n = length ? fwrite(data, 1, length, f) : 0;
  if (n != length) {
    syslogx(L2_WARN, "seram_StoreToFile: fwrite() Data size mismatch! writen=0x%x expected=0x%x", (unsigned)n,
            length);
    result = -1;
  }
  // Buffered bytes may reach the file only here, so a failing close counts as a failed store.
  if (fclose(f) != 0) result = -1;
  return result;
}

// The data in the file must be exactly length bytes by its descriptor. The buffer is filled before
// the data CRC is checked, so after -1 it may hold partial or wrong data; pass a staging buffer,
// not a live page. The EPK in the header is not compared here. refresh may be null; it is set to 1
// for a bare image and otherwise left as it was, so the caller must preset it.
int seram_LoadFromFile(const char* path, void* buffer, uint32_t length, uint8_t* refresh) {
  if (path == nullptr) {
    syslogx(L2_WARN, "seram_LoadFromFile: NULL file path pointer");
    return -1;
  }
  if (length > SERAM_PAGE_SIZE) {
    syslogx(L2_WARN, "seram_LoadFromFile: Buffer (%u bytes) bigger than the DataPage (%u bytes)!", length,
            (unsigned)SERAM_PAGE_SIZE);
    return -1;
  }
  if (buffer == nullptr && length > 0) return -1;
  FILE* f = rtosFopen(path, "rb");
  if (f == nullptr) {
    syslogx(L2_WARN, "seram_LoadFromFile: fopen() failed on %s", path);
    return -1;
  }
  uint8_t head[DSF_HEAD_SIZE];
  // Both file forms need at least 256 bytes, because this read comes before the form is known.
  size_t n = fread(head, 1, sizeof head, f);
  int result = -1;
  if (n != sizeof head) {
    syslogx(L2_WARN, "seram_LoadFromFile: fread() Head size mismatch! read=0x%x expected=0x%x", (unsigned)n,
            (unsigned)sizeof head);
  } else if (memcmp(head, SERAM_START_TEXT, strlen(SERAM_START_TEXT)) == 0) {
    // A file with a valid header cannot be mistaken for a bare image: the start text has 0x4D at
    // byte 4, where the magic puts 0x41. A bare image has no descriptor, so its contents are not
    // verified in this branch.
    syslogx(L2_INFO, "seram_LoadFromFile: dummy marker found; ignore header checks and refresh RP");
    if (refresh) *refresh = 1;
    // The 256 bytes already read are the beginning of the data, so reading starts over at position
    // 0.
    rewind(f);
    n = length ? fread(buffer, 1, length, f) : 0;
    if (n != length)
      syslogx(L2_WARN, "seram_LoadFromFile: fread() Data size mismatch! read=0x%x expected=0x%x", (unsigned)n,
              length);
    else
      result = 0;
  } else {
    // The header CRC is judged first, because no other field means anything if the header is
    // damaged. Each failed test logs its reason and leaves result at -1.
    uint32_t headCrc = crc32Of(head + 4, DSF_HEAD_SIZE - 4);
    uint32_t magic = getLe32(head + 4), version = getLe32(head + 8), count = getLe32(head + 12);
    uint32_t offset = getLe32(head + 16), dataLen = getLe32(head + 20), type = getLe32(head + 24);
    uint32_t dataCrc = getLe32(head + 28);
    if (headCrc != getLe32(head)) {
      syslogx(L2_WARN, "seram_LoadFromFile: fread() Head CRC32 invalid! computed=0x%x expected=0x%x", headCrc,
              getLe32(head));
    } else if (magic != DSF_MAGIC) {
      syslogx(L2_WARN, "seram_LoadFromFile: fread() Head MAGIC invalid! read=0x%x expected=0x%x - This is not a SERAM file",
              magic, DSF_MAGIC);
    } else if (version != DSF_VERSION) {
      syslogx(L2_WARN, "seram_LoadFromFile: fread() Head VERSION invalid! read=0x%x expected=0x%x", version,
              DSF_VERSION);
    } else if (count != 1) {
      syslogx(L2_CRIT, "seram_LoadFromFile: Only on entry allowed yet, decriptor says %u", count);
    } else if (type != DSF_TYPE_DATASET) {
      syslogx(L2_WARN, "seram_LoadFromFile: fread() Block TYPE invalid! read=0x%x expected=0x%x - This is not a DATASET",
              type, DSF_TYPE_DATASET);
    } else if (dataLen != length) {
      syslogx(L2_WARN, "seram_LoadFromFile: Descriptor: Data size mismatch! Descriptor=0x%x expected=0x%x", dataLen,
              length);
    } else if (fseek(f, (long)offset, SEEK_SET) != 0) {
      // The data position comes from the descriptor rather than from the fixed header size, so the
      // data need not follow the header directly.
      syslogx(L2_WARN, "seram_LoadFromFile: fseek() fails to reach position 0x%x", offset);
    } else if ((n = length ? fread(buffer, 1, length, f) : 0) != length) {
      syslogx(L2_WARN, "seram_LoadFromFile: fread() Data size mismatch! read=0x%x expected=0x%x", (unsigned)n,
              length);
    } else if (crc32Of(buffer, length) != dataCrc) {
      syslogx(L2_ERR, "seram_LoadFromFile: Descriptor CRC mismatch: Descriptor=0x%x data=0x%x", dataCrc,
              crc32Of(buffer, length));
    } else {
      result = 0;
    }
  }
  fclose(f);
  return result;
}

// ------------------------------------------------------------ dataset identification
static seram_dataid_list_t g_exclude, g_include;
// g_ready is set once an include list has been generated. g_error records a refused exclusion and
// stays set until seramDataIdReset.
static int g_ready, g_error;

void seramDataIdInitializeList(seram_dataid_list_t* list) {
  if (list == nullptr) return;
  memset(list->entry, 0, sizeof list->entry);
  list->count = 0;
}

void seramDataIdReset(void) {
  seramDataIdInitializeList(&g_exclude);
  seramDataIdInitializeList(&g_include);
  g_ready = 0;
  g_error = 0;
}

const seram_dataid_list_t* seramDataIdIncludeList(void) { return &g_include; }
int seramDataIdReady(void) { return g_ready; }
int seramDataIdError(void) { return g_error; }

// Takes a memory address inside the reference page and stores it as a page offset, so the
// exclusion applies to whichever page is hashed later. A range outside the page or of length 0 is
// refused and sets g_error. Overlapping and duplicate ranges are accepted;
// seramDataIdGenerateIncludeList merges them.
void seramDataIdAddExclude(uint32_t length, const void* memAddr, int portIndex) {
  uintptr_t a = (uintptr_t)memAddr;
  uintptr_t start = (uintptr_t)&seramArea.ref, end = start + SERAM_PAGE_SIZE;
  // The sum is 64 bits wide so that a huge length cannot wrap. Offset 0x1FFF0 with length 0x10
  // just fits; length 0x11 is refused.
  if (a < start || a >= end || (uint64_t)(a - start) + length > SERAM_PAGE_SIZE) {
    syslogx(L2_ERR, "Passed parameter address (0x%x) is not in the SERAM range. Port Index in simulink model is: %d",
            (unsigned)a, portIndex);
    g_error = 1;
    return;
  }
  if (length == 0) {
    syslogx(L2_ERR, "Passed parameter has lenght zero. Port Index in simulink model is: %d", portIndex);
    g_error = 1;
    return;
  }
  // A full list ignores further exclusions without setting g_error. The limit also keeps the
  // include list within its 8193 entries.
  if (g_exclude.count >= SERAM_DATAID_LIST_MAX) return;
  g_exclude.entry[g_exclude.count].offset = (uint32_t)(a - start);
  g_exclude.entry[g_exclude.count].length = length;
  g_exclude.count++;
}

// Ascending order is what lets seramDataIdGenerateIncludeList find the gaps in a single pass.
void seramDataIdSortList(void) {
  // insertion sort: ascending offsets, equal offsets keep their order
  for (uint32_t i = 1; i < g_exclude.count; i++) {
    seram_dataid_entry_t e = g_exclude.entry[i];
    uint32_t j = i;
    while (j > 0 && g_exclude.entry[j - 1].offset > e.offset) {
      g_exclude.entry[j] = g_exclude.entry[j - 1];
      j--;
    }
    g_exclude.entry[j] = e;
  }
}

static void addInclude(uint32_t offset, uint32_t length) {
  // exclusions + 1 entries at most, which is what the list holds
  if (g_include.count >= SERAM_DATAID_LIST_MAX + 1) return;
  g_include.entry[g_include.count].offset = offset;
  g_include.entry[g_include.count].length = length;
  g_include.count++;
}

// Walks the sorted exclusions and records the gaps between them. Exclusions given as offset and
// length (100, 20), (110, 5) and (200, 50) yield the inclusions (0, 100), (120, 80) and (250, the
// rest of the payload): the second lies within the first and adds nothing. Exclusions added later
// take effect when this runs again.
void seramDataIdGenerateIncludeList(void) {
  uint64_t t0 = time_get_time_ms();
  seramDataIdSortList();
  seramDataIdInitializeList(&g_include);
  uint64_t start = 0;
  for (uint32_t i = 0; i < g_exclude.count && start < SERAM_PAYLOAD_SIZE; i++) {
    uint64_t off = g_exclude.entry[i].offset, end = off + g_exclude.entry[i].length;
    // An exclusion may start behind the payload, because it is checked against the larger page;
    // the gap before it is therefore cut at the end of the payload.
    if (start < off) addInclude((uint32_t)start, (uint32_t)((off < SERAM_PAYLOAD_SIZE ? off : SERAM_PAYLOAD_SIZE) - start));
    // An earlier exclusion may reach further than this one: never step back.
    if (end > start) start = end;
  }
  if (start < SERAM_PAYLOAD_SIZE) addInclude((uint32_t)start, (uint32_t)(SERAM_PAYLOAD_SIZE - start));
  g_ready = 1;
  syslogx(L2_INFO, "Initialized ecu-s in %d ms", (int)(time_get_time_ms() - t0));
}

// Must run while the reference page is active, because seramDataIdAddExclude refuses addresses of
// the working page. The ranges take effect with the next seramDataIdGenerateIncludeList.
void seramDataIdSetDefaultExclude(void) {
  seram_dataPage_t& p = seramActivePage();
  seramDataIdAddExclude(sizeof p.ENGID, p.ENGID, 0);
  seramDataIdAddExclude(sizeof p.CARID, p.CARID, 0);
  seramDataIdAddExclude(sizeof p.DATASET_COMMENT1, p.DATASET_COMMENT1, 0);
  seramDataIdAddExclude(sizeof p.DATASET_COMMENT2, p.DATASET_COMMENT2, 0);
  seramDataIdAddExclude(sizeof p.DATASET_COMMENT3, p.DATASET_COMMENT3, 0);
  seramDataIdAddExclude(sizeof p.DATASET_COMMENT4, p.DATASET_COMMENT4, 0);
}

// Without an include list the result is 0 and out holds twenty zero bytes, so callers that need a
// real identification must ask seramDataIdReady. On a SHA-1 error out stays zeroed as well,
// because the digest is built in a local buffer.
int seramDataIdGet(uint8_t out[20]) {
  memset(out, 0, 20);
  if (!g_ready) return 0;
  SHA1Context ctx;
  int32_t err = SHA1Reset(&ctx);
  if (err != shaSuccess) {
    syslogx(L2_WARN, "SHA1 error %d in SHA1Reset.", (int)err);
    return 1;
  }
  // Taken once, so a page switch during the calculation cannot mix bytes of two pages. The same
  // offsets fit either page, as the layouts are equal.
  const uint8_t* page = seramGetActivePage();
  for (uint32_t i = 0; i < g_include.count; i++) {
    // Successive inputs act as one continuous stream, so the digest depends on the included bytes
    // in ascending order and not on where the ranges were split.
    err = SHA1Input(&ctx, page + g_include.entry[i].offset, g_include.entry[i].length);
    if (err != shaSuccess) {
      syslogx(L2_WARN, "SHA1 error %d in SHA1Input.", (int)err);
      return 1;
    }
  }
  uint8_t digest[20];
  err = SHA1Result(&ctx, digest);
  if (err != shaSuccess) {
    syslogx(L2_WARN, "SHA1 error %d in SHA1Result.", (int)err);
    return 1;
  }
  memcpy(out, digest, 20);
  return 0;
}

// ------------------------------------------------------------ scrutineering record
#define SCRUT_PATH "c:/vrkt/upload/scrutineering.xml"
#define SCRUT_BUF 1024

// Each return after the allocation has to free buf, and each one after the open has to close f
// too.
int cmdFuncGetScrutInfo(int, char**) {
  char* buf = (char*)malloc(SCRUT_BUF);
  if (buf == nullptr) {
    printf("Failed to allocate write buffer\n");
    syslogx(L2_WARN, "ScrutInfo: Failed to allocate write buffer");
    return -1;
  }
  // The Data ID comes first: after a failed calculation no record is written at all.
  uint8_t id[20];
  // Before an include list exists this succeeds with zeros, and the record is then written with a
  // zero Data ID.
  if (seramDataIdGet(id) != 0) {
    printf("Data ID creating error\n");
    syslogx(L2_WARN, "ScrutInfo: Data ID creating error");
    free(buf);
    return -1;
  }
  uint32_t g[5];
  // Each group takes its four bytes low byte first, so digest bytes 01 02 03 04 print as 04030201.
  // The text is therefore not the usual hex form of the SHA-1 digest.
  for (int k = 0; k < 5; k++)
    g[k] = (uint32_t)id[4 * k] | ((uint32_t)id[4 * k + 1] << 8) | ((uint32_t)id[4 * k + 2] << 16) |
           ((uint32_t)id[4 * k + 3] << 24);
  // The results are ignored because the folders normally exist already; if one is really missing,
  // the open below fails and reports it.
  rtosMkdir("c:/vrkt", 0755);
  rtosMkdir("c:/vrkt/upload", 0755);
  FILE* f = rtosFopen(SCRUT_PATH, "w");
  if (f == nullptr) {
    printf("Couldn't create scrutineering file\n");
    syslogx(L2_WARN, "ScrutInfo: Couldn't create scrutineering file");
    free(buf);
    return -1;
  }
  int needed = snprintf(buf, SCRUT_BUF,
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<Scrutineering Comment=\"\" Version=\"1.0\">\n"
                        "  <Values>\n"
                        "      <DataID>%08X-%08X-%08X-%08X-%08X</DataID>\n"
                        "  </Values>\n"
                        "</Scrutineering>\n",
                        g[0], g[1], g[2], g[3], g[4]);
  printf("\nScrutineering data:\n");
  printf("-------------------\n");
  printf("DataID: %08X-%08X-%08X-%08X-%08X\n", g[0], g[1], g[2], g[3], g[4]);
  printf("-------------------\n");
  // A negative value from snprintf means a formatting error and counts as an empty text.
  size_t len = needed < 0 ? 0 : (size_t)needed;
  if (len > SCRUT_BUF) {
    printf("Buffer too small, malloc size %d, needed size %d\n", SCRUT_BUF, needed);
    syslogx(L2_WARN, "ScrutInfo: Buffer too small, malloc size %d, needed size %d", SCRUT_BUF, needed);
    len = SCRUT_BUF - 1;  // snprintf kept the terminator inside the buffer
  }
  size_t written = fwrite(buf, 1, len, f);
  // A short write is reported on the console and in the log, but the command still returns 0.
  if (written == len) {
    printf("Scrutineering information written successfully\n");
    syslogx(L2_INFO, "ScrutInfo: Scrutineering information written successfully");
  } else {
    printf("File size and buffer size are different!\n");
    syslogx(L2_WARN, "ScrutInfo: File size and buffer size are different");
  }
  fclose(f);
  free(buf);
  return 0;
}
