// Minimal JSON tokenizer: see json_parse.h.
#include "modules/util/json_parse.h"

namespace {
// Turns a character buffer into key/value pairs with a five-state machine. getNext takes one
// character at a time and, where a key or value begins, pushes it back so that parseString sees
// the whole token. State, position and the pushed-back character survive between calls, so a call
// resumes after the previous value; setBuff resets them all.
JsonParse gJson;
}

void JsonParse::setBuff(const char* buf, uint32_t length) {
  buf_ = buf;
  rd_ = buf;
  length_ = buf ? length : 0;
  consumed_ = 0;
  pushed_ = 0;
  state_ = 0;
}

int JsonParse::getNextChar(char* c) {
  // The pushed-back character was already counted in consumed_, so it is delivered even when the
  // buffer is used up.
  if (pushed_) {
    *c = (char)pushed_;
    pushed_ = 0;
    return 1;
  }
  if (consumed_ >= length_) return 0;
  *c = *rd_++;
  consumed_++;
  return 1;
}

void JsonParse::putBackChar(char c) { pushed_ = (uint8_t)c; }

bool JsonParse::numberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'; }

int JsonParse::parseString(char* out, uint32_t size) {
  uint32_t n = 0;
  int result = 1;
  char c;
  if (!getNextChar(&c)) {
    result = 0;
  } else if (c == '"') {
    result = 0;
    while (getNextChar(&c)) {
      if (c == '"') {
        result = 1;
        break;
      }
      // Characters that no longer fit are read but dropped, so a cut text still ends after its
      // closing quote.
      if (n + 1 < size) out[n++] = c;
    }
  } else {
    // A number runs up to the first other character, which is left for the caller.
    for (;;) {
      if (!numberChar(c)) {
        // In {"a":-1.5} the '}' ends the number and goes back; the next getNext call reads it in
        // state 4 and returns 0.
        putBackChar(c);
        break;
      }
      if (n + 1 < size) out[n++] = c;
      if (!getNextChar(&c)) {
        result = 0;
        break;
      }
    }
  }
  out[n] = 0;
  return result;
}

int JsonParse::getNext(char* key, uint32_t keySize, char* value, uint32_t valueSize) {
  if (!key || !value || keySize == 0 || valueSize == 0) return 0;
  char c;
  while (getNextChar(&c)) {
    switch (state_) {
      case 0:
        if (c == '{') state_ = 1;
        break;
      case 1:
        putBackChar(c);
        if (!parseString(key, keySize)) return 0;
        state_ = 2;
        break;
      case 2:
        if (c == ':') state_ = 3;
        break;
      case 3:
        putBackChar(c);
        if (!parseString(value, valueSize)) return 0;
        state_ = 4;
        return 1;
      default:
        if (c == '}') return 0;
        if (c == ',') state_ = 1;
        break;
    }
  }
  return 0;
}

void json_setBuff(const char* buf, uint32_t length) { gJson.setBuff(buf, length); }

int json_getNext(char* key, uint32_t keySize, char* value, uint32_t valueSize) {
  return gJson.getNext(key, keySize, value, valueSize);
}
