// Virtual-channel archive: the measurable names of the virtual channels.
//
// The channel list comes with the configuration as "cfg:/channels.zip": one ZIP entry,
// WinZip AES (AES-128, counter mode with a little-endian block counter from 1,
// HMAC-SHA1 authentication code of 10 bytes) around a raw deflate stream of the
// channel list XML. The password is derived at run time from the running data set's
// EPK and two constants (a 16-character text and a 16-byte table) that are settings of
// the device folder, so that one archive belongs to one data set and the secret is not
// fixed in the program; the host tool wox-chanzip derives it the same way.
//
// At start-up the one-shot task "r_meascalinfo" waits for "cfg:", decrypts and
// inflates the entry (unzip_decr), walks the XML twice (count, then register) and
// enters every channel into the label table from one block allocated for the counted
// channels (a name already registered is left out with a warning: the first is used). Whatever happens, it ends with meas_man_virtChan_registered so that the
// measurement server serves by-name requests from then on.
//
// Every size of the file is checked before it is used: the entry must fit the file,
// the extra field must hold the AES header, and the compressed and uncompressed sizes
// are capped by the setting vchan.max_size; inflating stops at the declared size.
#pragma once

#include <cstddef>
#include <cstdint>

#define VCHAN_ARCHIVE_PATH "cfg:/channels.zip"
#define VCHAN_PWD_LEN 16
#define VCHAN_PWD_TABLE_LEN 16
#define VCHAN_MAX_SIZE_DEFAULT (4u * 1024u * 1024u)
#define VCHAN_KDF_ITERATIONS 1000u  // WinZip AES key derivation

// Constants of the password derivation (settings vchan.pwd_text, vchan.pwd_table).
struct vchan_pwdConsts_t {
  char text[VCHAN_PWD_LEN + 1];
  uint8_t table[VCHAN_PWD_TABLE_LEN];
};

// Reads the constants from the settings (defaults built in); 0, or -1 for a setting of
// the wrong form (logged without its value).
int vchan_getPwdConsts(vchan_pwdConsts_t* out);
// The 16 password characters for an EPK text (at most 32 characters are used); the
// caller adds the NUL.
void vchan_derivePwd(const vchan_pwdConsts_t* consts, const char* epk, char* buf);
// The password of the running data set (seramGetEPKPtr); 0, or -1 when the constants
// are unusable. len must be at least 16.
int get_unzip_pwd(char* buf, uint32_t len);

// The cap of both sizes of the entry (setting vchan.max_size, default 4 MiB).
uint32_t vchan_maxSize(void);

// WinZip AES counter mode: XOR with AES(counter), counter little-endian, from *counter
// (start with 1), advanced once per 16 bytes. Encrypts and decrypts.
struct AES_ctx;
void vchan_aesCtrLe(const struct AES_ctx* ctx, uint8_t* buf, size_t len, uint64_t* counter);
// HMAC-SHA1 (RFC 2104) of data under key.
void vchan_hmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[20]);

// Reads, checks, decrypts and inflates the archive's first entry: 0 with the text
// (U bytes and a NUL, caller frees with free) and U, or -1 (logged).
int unzip_decr(const char* path, char** text, uint32_t* len);

// Walks a channel list text and registers its channels in the label table; returns
// the number of channels counted. Throws the XML reader's texts and "out of memory".
uint32_t vchan_registerText(const char* text, uint32_t len);
// The whole reading of one archive after the drive is there: unzip_decr, the walk,
// the log lines, meas_man_virtChan_registered on every path.
void vchan_load(const char* path);

void meascalinfo_virtchan_task(void);  // body of "r_meascalinfo"
// meascalinfo_virtchan_ini (spawns the task) is declared in meascalinfo.h.

// Tests: the channel block of the last walk (entries registered into it, capacity).
uint32_t vchan_blockUsed(void);
uint32_t vchan_blockCapacity(void);
// Frees the channel block of the last walk; only once no label table entry points into
// it any more (fuzzing: the table is emptied first).
void vchan_releaseBlockForTest(void);

// ---------------------------------------------------------------- writing (host tool)
// Builds a complete archive of one entry (local header, data, central directory) in
// the form unzip_decr reads: version needed 20, AE-1 with the CRC-32 of the text,
// AES-128, deflate. password: zero-terminated (16 characters for the device).
// 0, or -1 when zlib fails.
int vchan_buildArchive(const char* text, size_t len, const char* entryName, const char* password,
                       const uint8_t salt[8], uint8_t** out, size_t* outLen);
