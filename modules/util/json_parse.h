// Minimal JSON tokenizer for flat objects: one key/value pair per call.
//
// Made for the compact objects of the JSON telemetry receiver: {"key":"text",...} or
// {"key":-1.5,...}, written without white space between tokens. Values are quoted
// texts (no escape sequences: the next double quote always ends the text) or
// numbers (the characters 0-9 . - +); any other value (true, a nested object, ...)
// reads as an empty text and the rest of it is skipped up to the next ',' or '}'.
// The character right after '{', ',' or ':' starts the key or value, so white space
// there makes that key or value empty. Texts longer than the caller's buffer are cut;
// the buffer is never written beyond its size.
//
// JsonParse walks a caller's buffer (not copied) with one character of push-back.
// The process uses one shared instance through json_setBuff / json_getNext.
#pragma once

#include <cstdint>

class JsonParse {
 public:
  void setBuff(const char* buf, uint32_t length);
  // 1 with the next pair; 0 at the end of the buffer, at the '}' after a value, or
  // when a text is incomplete. Sizes include the terminating zero.
  int getNext(char* key, uint32_t keySize, char* value, uint32_t valueSize);

  int getNextChar(char* c);
  void putBackChar(char c);
  static bool numberChar(char c);
  int parseString(char* out, uint32_t size);

 private:
  const char* buf_ = nullptr;
  const char* rd_ = nullptr;
  uint32_t length_ = 0;
  uint32_t consumed_ = 0;
  uint8_t pushed_ = 0;  // 0: none
  uint32_t state_ = 0;  // 0 '{', 1 key, 2 ':', 3 value, 4 after a value
};

void json_setBuff(const char* buf, uint32_t length);
int json_getNext(char* key, uint32_t keySize, char* value, uint32_t valueSize);
